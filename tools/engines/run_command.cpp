#include "tools/engines/run_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agent/images.h"
#include "internal/agent/probe.h"
#include "internal/agent/runner.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/base/thread.h"
#include "internal/base/timer.h"
#include "internal/consts/consts.h"
#include "internal/fsx/fsx.h"

namespace pelmora::engines {
namespace {

namespace json = base::json;

constexpr std::string_view kRunUsage =
    R"(usage: pelmora-engines run --engine claude|codex --text TEXT [--session REF] [--model ID]
           [--lang ko|en] [--mcp-url URL] [--memo TEXT] [--image FILE]... [--kept-image FILE]...
           [--token-file FILE] [--max-stall MS] [--max-turn MS] [--kill-after MS]
           [--stop-after MS]

Runs one chat turn on the engine as the app does and writes one JSON line per report of the
run: {"session":REF} or {"event":EVENT}; the final event also carries "final":true,
"finished" and "usage" when the engine reported token counts. Log lines go to standard error
after "log: ". The run token is read from FILE (never given as an argument). Images are
attached as img-1, img-2, ... in order; their type comes from the extension (.png, .jpg,
.jpeg, .webp, .gif). --stop-after stops the run after MS milliseconds; SIGINT or SIGTERM end
it. The language defaults to ko, the address to the service's API base with /mcp.
)";

constexpr size_t kMaxImage = 64u << 20;
constexpr size_t kMaxToken = 64u << 10;

int runUsage(std::string_view problem) {
  std::fprintf(stderr, "pelmora-engines run: %.*s\n\n%.*s", static_cast<int>(problem.size()),
               problem.data(), static_cast<int>(kRunUsage.size()), kRunUsage.data());
  return 2;
}

void WriteLine(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Milliseconds as a duration; nullopt when the text is no count.
std::optional<base::Duration> Millis(std::string_view s) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n > (1ull << 40)) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(n);
}

std::string MimeOf(std::string_view path) {
  std::string lower = base::text::ToLowerASCII(path);
  if (lower.ends_with(".png")) return "image/png";
  if (lower.ends_with(".jpg") || lower.ends_with(".jpeg")) return "image/jpeg";
  if (lower.ends_with(".webp")) return "image/webp";
  if (lower.ends_with(".gif")) return "image/gif";
  return {};
}

std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Writes every report of the run as it comes.
class printSink : public agent::Sink {
 public:
  void Event(const std::string&, const agent::Event& ev) override {
    std::string s;
    json::Writer w(s);
    w.BeginObject();
    w.Key("event");
    json::Write(w, ev);
    if (ev.Type == "done" || ev.Type == "error") {
      w.Key("final");
      w.Bool(true);
      w.Key("finished");
      w.Bool(ev.Finished);
      if (ev.Usage) {
        w.Key("usage");
        json::Write(w, *ev.Usage);
      }
    }
    w.EndObject();
    WriteLine(std::move(s));
  }
  void Session(const std::string&, const std::string& ref) override {
    std::string s;
    json::Writer w(s);
    w.BeginObject();
    w.Key("session");
    w.String(ref);
    w.EndObject();
    WriteLine(std::move(s));
  }
};

// Turns SIGINT and SIGTERM into the end of a context, on a thread of its own. Made before any
// other thread, so the signals are blocked everywhere.
class signalWatch {
 public:
  explicit signalWatch(base::CancelFunc cancel) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sigfd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    stopfd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sigfd_ < 0 || stopfd_ < 0) {
      // Without a watch the signals keep their default effect.
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      return;
    }
    thread_ = base::StartThread([this, cancel] {
      pollfd fds[2] = {{sigfd_, POLLIN, 0}, {stopfd_, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;
        signalfd_siginfo info;
        while (::read(sigfd_, &info, sizeof info) == sizeof info) {
        }
        cancel();
      }
    });
  }
  ~signalWatch() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(stopfd_, &one, sizeof one);
      thread_.join();
    }
    if (sigfd_ >= 0) ::close(sigfd_);
    if (stopfd_ >= 0) ::close(stopfd_);
  }
  signalWatch(const signalWatch&) = delete;
  signalWatch& operator=(const signalWatch&) = delete;

 private:
  int sigfd_ = -1;
  int stopfd_ = -1;
  std::thread thread_;
};

}  // namespace

int RunCommand(const agent::Sys& sys, const agent::Paths& paths,
               std::span<const std::string> args) {
  agent::Spec spec{
      .RunID = base::NewID(), .McpURL = std::string(consts::kApiBase) + "/mcp", .Lang = "ko"};
  bool hasText = false;
  std::optional<base::Duration> maxStall, maxTurn, killAfter, stopAfter;
  for (size_t i = 0; i < args.size(); i += 2) {
    std::string_view flag = args[i];
    if (i + 1 >= args.size()) return runUsage(args[i] + " needs a value");
    const std::string& value = args[i + 1];
    auto millis = [&](std::optional<base::Duration>& out) {
      out = Millis(value);
      return out.has_value();
    };
    if (flag == "--engine") {
      if (value != "claude" && value != "codex") return runUsage("the engine is claude or codex");
      spec.Engine = value;
    } else if (flag == "--text") {
      spec.Text = value;
      hasText = true;
    } else if (flag == "--session") {
      spec.SessionRef = value;
    } else if (flag == "--model") {
      spec.Model = value;
    } else if (flag == "--lang") {
      if (value != "ko" && value != "en") return runUsage("the language is ko or en");
      spec.Lang = value;
    } else if (flag == "--mcp-url") {
      spec.McpURL = value;
    } else if (flag == "--memo") {
      spec.Memo = value;
    } else if (flag == "--image" || flag == "--kept-image") {
      std::string mime = MimeOf(value);
      if (mime.empty()) return runUsage("not an image type: " + value);
      auto data = fsx::ReadFile(value, kMaxImage);
      if (!data) return runUsage("cannot read " + value + ": " + data.error().Text());
      auto size = static_cast<int64_t>(data->size());
      spec.Images.push_back(agent::Image{
          .ID = "img-" + std::to_string(spec.Images.size() + 1),
          .Name = BaseName(value),
          .Type = mime,
          .Size = size,
          .Mime = mime,
          .Data = std::move(*data),
          .Kept = flag == "--kept-image",
      });
    } else if (flag == "--token-file") {
      auto token = fsx::ReadFile(value, kMaxToken);
      if (!token) return runUsage("cannot read the token file: " + token.error().Text());
      spec.RunToken = std::string(base::text::TrimSpace(*token));
    } else if (flag == "--max-stall") {
      if (!millis(maxStall)) return runUsage("--max-stall takes milliseconds");
    } else if (flag == "--max-turn") {
      if (!millis(maxTurn)) return runUsage("--max-turn takes milliseconds");
    } else if (flag == "--kill-after") {
      if (!millis(killAfter)) return runUsage("--kill-after takes milliseconds");
    } else if (flag == "--stop-after") {
      if (!millis(stopAfter)) return runUsage("--stop-after takes milliseconds");
    } else {
      return runUsage("unexpected argument " + args[i]);
    }
  }
  if (spec.Engine.empty()) return runUsage("--engine is required");
  if (!hasText) return runUsage("--text is required");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  signalWatch signals(cancel);

  auto log = [](const std::string& line) {
    std::string s = "log: " + line + "\n";
    std::fwrite(s.data(), 1, s.size(), stderr);
  };
  // Shared with the stop timer, whose callback may still run as the run returns.
  auto runner = std::make_shared<agent::Runner>();
  runner->Sys = sys;
  runner->Paths = paths;
  runner->Probe = std::make_shared<agent::Prober>();
  runner->Probe->Sys = sys;
  runner->Probe->Paths = paths;
  runner->Probe->Log = log;
  runner->Log = log;
  runner->MaxStall = maxStall.value_or(base::Duration{});
  runner->MaxTurn = maxTurn.value_or(base::Duration{});
  runner->KillAfter = killAfter.value_or(base::Duration{});

  base::Timer stopTimer;
  if (stopAfter) {
    stopTimer = base::TimerService::Default().After(
        *stopAfter, [runner, id = spec.RunID] { runner->Stop(id); });
  }
  printSink sink;
  runner->Run(ctx, spec, sink);
  stopTimer.Stop();
  return 0;
}

}  // namespace pelmora::engines
