// pelmora-standin-engine: the stand-in for the engine command lines `claude` and `codex`, and
// for the recording helper `pelmora-rec` as recording control runs it.
// Linked under those names by the tests; see README.md and engine_standins.h for the protocol.
//
// One thread, one loop: pauses, standard input and SIGINT (through a signalfd) are all waited
// for in poll, so an answer to an input line or to SIGINT comes while a pause runs, and nothing
// is written by two hands at once.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/testkit/engine_standins.h"
#include "internal/testkit/standin_template.h"
#include "internal/testkit/standins.h"

extern char** environ;

namespace pelmora::testkit {
namespace {

using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

// Ends at once: no exit handlers, and nothing is buffered (every write goes straight out).
[[noreturn]] void finish(int code) { ::_exit(code); }

void sleepFor(int ms) {
  if (ms <= 0) return;
  struct timespec ts {
    .tv_sec = ms / 1000, .tv_nsec = static_cast<long>(ms % 1000) * 1000000L
  };
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Puts the null device in place of a standard stream: the reader sees its end, and the
// number stays taken, so no file opened later becomes "standard output".
void letGo(int fd) {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, fd);
  ::close(null);
}

std::string workingFolder() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string();
}

// Calls that read a prompt on their standard input before they start.
bool takesPrompt(const std::string& tool, const Args& args) {
  if (tool == "claude") {
    for (const auto& a : args) {
      if (a == "-p" || a == "--print") return true;
    }
    return false;
  }
  return !args.empty() && args.front() == "exec" && args.back() == "-";
}

void checkRule(const EngineAnswer& a) {
  auto checkLines = [](const std::vector<EngineLine>& lines, bool inInput) {
    for (const auto& l : lines) {
      standin::CheckTemplate(l.out.value_or(""), inInput);
      standin::CheckTemplate(l.err.value_or(""), inInput);
    }
  };
  checkLines(a.lines, false);
  for (const auto& in : a.on_input) checkLines(in.lines, true);
  if (a.on_sigint) checkLines(a.on_sigint->lines, false);
  if (!a.input.empty() && a.input != kInputFirst && a.input != kInputStream &&
      a.input != kInputServe && a.input != kInputNone) {
    throw std::runtime_error("unknown stdin mode \"" + a.input + "\"");
  }
  if (!a.grandchild.empty() && a.grandchild != "group" && a.grandchild != "session") {
    throw std::runtime_error("unknown grandchild \"" + a.grandchild + "\"");
  }
}

// The first rule for this call with uses left, its use counted; nullopt when none matches.
std::optional<EngineAnswer> pickRule(const std::string& dir, const std::string& tool,
                                     const Args& args) {
  auto decode = [](std::string_view line) {
    auto a = base::json::Decode<EngineAnswer>(line);
    if (!a) throw std::runtime_error("rule " + std::string(line) + ": " + a.error().Text());
    return *std::move(a);
  };
  auto line = standin::PickRule(dir, tool, [&](std::string_view rule) -> std::optional<int> {
    EngineAnswer a = decode(rule);
    if (!standin::Matches(a, args) || !standin::FilesAllow(a, dir)) return std::nullopt;
    return a.times;
  });
  if (!line) return std::nullopt;
  EngineAnswer a = decode(*line);
  checkRule(a);
  return a;
}

// Opens a new file for this call's standard input; answers its name within the folder.
std::string openInputRecord(const std::string& dir, int& fd) {
  std::string sub(standin::kInputDir);
  std::error_code ec;
  std::filesystem::create_directories(dir + "/" + sub, ec);
  std::string base = sub + "/" + std::to_string(::getpid());
  for (int n = 0;; ++n) {
    std::string name = n == 0 ? base : base + "-" + std::to_string(n);
    fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return name;
    if (errno != EEXIST) throw std::runtime_error("open " + dir + "/" + name);
  }
}

void record(const std::string& dir, const std::string& tool, const Args& args,
            const std::string& inputFile) {
  EngineCall call;
  call.tool = tool;
  call.args = args;
  for (char** e = environ; *e != nullptr; ++e) call.env.emplace_back(*e);
  call.dir = workingFolder();
  call.pid = ::getpid();
  call.pgid = ::getpgrp();
  call.sid = ::getsid(0);
  call.input_file = inputFile;
  standin::AppendLine(dir + "/" + std::string(standin::kCallsFile),
                      base::json::Encode(call, standin::kJsonOptions));
}

// A process that holds the stand-in's standard output and error for a while.
void leaveGrandchild(const EngineAnswer& a, const std::string& dir) {
  auto life = std::chrono::milliseconds(a.grandchild_ms > 0 ? a.grandchild_ms : 60000);
  // Grandchildren that end before the stand-in are reaped by the system, never left as zombies
  // that would still look alive to a test.
  ::signal(SIGCHLD, SIG_IGN);
  // The stand-in goes on only once the grandchild is in its place: a caller that kills the
  // group as soon as the stand-in ends must not catch it before it left the group.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::signal(SIGCHLD, SIG_DFL);
    if (a.grandchild == "session") {
      ::setsid();
    } else {
      ::signal(SIGINT, SIG_IGN);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    standin::WriteAll(ready[1], "r");
    ::close_range(3, ~0U, 0);
    auto end = Clock::now() + life;
    struct stat st {};
    // Ends early once the test's folder is gone, so no test leaves it behind for long.
    while (Clock::now() < end && ::stat(dir.c_str(), &st) == 0) sleepFor(50);
    finish(0);
  }
  ::close(ready[1]);
  char c;
  while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  standin::AppendLine(dir + "/" + std::string(standin::kGrandchildrenFile), std::to_string(pid));
}

class Engine {
 public:
  Engine(std::string tool, Args args, std::string dir, EngineAnswer rule)
      : tool_(std::move(tool)), dir_(std::move(dir)), rule_(std::move(rule)) {
    values_.args = std::move(args);
    uses_.resize(rule_.on_input.size(), 0);
  }

  [[noreturn]] void Play() {
    std::string mode = rule_.input;
    if (mode.empty()) mode = takesPrompt(tool_, values_.args) ? kInputFirst : kInputStream;
    if (rule_.ignore_sigint) ::signal(SIGINT, SIG_IGN);
    if (rule_.ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
    if (!rule_.grandchild.empty()) leaveGrandchild(rule_, dir_);
    if (rule_.on_sigint) watchSigint();

    if (mode != kInputNone) {
      reading_ = true;
      if (!dir_.empty()) inputFile_ = openInputRecord(dir_, recordFd_);
    }
    if (!dir_.empty()) record(dir_, tool_, values_.args, inputFile_);

    if (mode == kInputFirst) waitUntil(std::nullopt, true);
    for (const auto& line : rule_.lines) {
      if (!line.wait_file.empty() && !dir_.empty()) {
        const std::string file = standin::InFolder(dir_, line.wait_file);
        struct stat st {};
        while (::stat(file.c_str(), &st) != 0) {
          waitUntil(Clock::now() + std::chrono::milliseconds(50), false);
        }
      }
      waitUntil(Clock::now() + std::chrono::milliseconds(line.pause_ms), false);
      write(line, values_);
    }
    if (mode == kInputServe) waitUntil(std::nullopt, true);
    if (rule_.hang) waitUntil(std::nullopt, false);
    takeWaitingInput();
    end(rule_.exit_code);
  }

 private:
  void watchSigint() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGINT);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    sigFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigFd_ < 0) throw std::runtime_error("signalfd failed");
  }

  void write(const EngineLine& line, const standin::TemplateValues& values) {
    auto emit = [&](int fd, const std::optional<std::string>& tmpl) {
      if (!tmpl) return;
      std::string text = standin::Expand(*tmpl, values);
      size_t feed = line.partial ? 0 : 1;
      if (line.size > text.size() + feed) text.append(line.size - text.size() - feed, ' ');
      if (feed != 0) text += '\n';
      standin::WriteAll(fd, text);
    };
    emit(STDOUT_FILENO, line.out);
    emit(STDERR_FILENO, line.err);
    if (line.close_stdout) letGo(STDOUT_FILENO);
    if (line.close_stderr) letGo(STDERR_FILENO);
    if (!line.touch.empty() && !dir_.empty()) {
      int fd =
          ::open(standin::InFolder(dir_, line.touch).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("cannot make " + line.touch);
      ::close(fd);
    }
  }

  // Answers input and SIGINT until `until` passes (never, when unset), or, with untilEof,
  // until the input has ended.
  void waitUntil(std::optional<Clock::time_point> until, bool untilEof) {
    for (;;) {
      if (untilEof && !reading_) return;
      int timeout = -1;
      if (until) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
        if (left.count() <= 0) return;
        timeout = static_cast<int>(left.count());
      }
      pollOnce(timeout);
    }
  }

  void pollOnce(int timeout) {
    struct pollfd fds[2];
    nfds_t n = 0;
    int inAt = -1;
    int sigAt = -1;
    if (reading_) {
      inAt = static_cast<int>(n);
      fds[n++] = {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    }
    if (sigFd_ >= 0) {
      sigAt = static_cast<int>(n);
      fds[n++] = {.fd = sigFd_, .events = POLLIN, .revents = 0};
    }
    int r = ::poll(fds, n, timeout);
    if (r <= 0) return;
    if (sigAt >= 0 && fds[sigAt].revents != 0) answerSigint();
    if (inAt >= 0 && fds[inAt].revents != 0) readInput();
  }

  // Reads what is there without waiting, so a call that ends at once still records the input
  // it was given.
  void takeWaitingInput() {
    while (reading_) {
      struct pollfd fd = {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
      if (::poll(&fd, 1, 0) <= 0) return;
      readInput();
    }
  }

  void readInput() {
    char buf[65536];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      reading_ = false;
      if (recordFd_ >= 0) {
        ::close(recordFd_);
        recordFd_ = -1;
        // Made after the last byte was written: a reader that sees it sees all the input.
        std::string end = dir_ + "/" + inputFile_ + ".end";
        int fd = ::open(end.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
      if (!pending_.empty()) answerInput(std::exchange(pending_, {}));
      return;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (recordFd_ >= 0) standin::WriteAll(recordFd_, chunk);
    values_.input.append(chunk);
    if (rule_.on_input.empty()) return;  // nobody looks at the lines
    size_t from = pending_.size();
    pending_.append(chunk);
    size_t nl;
    while ((nl = pending_.find('\n', from)) != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      from = 0;
      answerInput(std::move(line));
    }
  }

  void answerInput(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::optional<base::json::Document> doc;
    bool parsed = false;
    for (size_t i = 0; i < rule_.on_input.size(); ++i) {
      const auto& a = rule_.on_input[i];
      if (a.times > 0 && uses_[i] >= a.times) continue;
      if (!a.contains.empty() && line.find(a.contains) == std::string::npos) continue;
      standin::TemplateValues values = values_;
      values.line = line;
      values.id = "null";
      if (!parsed) {
        parsed = true;
        if (auto d = base::json::Document::Parse(line)) doc = *std::move(d);
      }
      if (doc) {
        auto root = doc->Root();
        if (auto id = root.Member("id")) values.id = id->Text();
        if (auto m = root.Member("method")) values.method = m->StringOrEmpty();
      }
      if (!a.method.empty() && values.method != a.method) continue;
      ++uses_[i];
      for (const auto& l : a.lines) {
        sleepFor(l.pause_ms);
        write(l, values);
      }
      if (a.exit_code) finish(*a.exit_code);
      return;
    }
  }

  [[noreturn]] void answerSigint() {
    for (const auto& l : rule_.on_sigint->lines) {
      sleepFor(l.pause_ms);
      write(l, values_);
    }
    finish(rule_.on_sigint->exit_code);
  }

  [[noreturn]] void end(int code) {
    if (rule_.signal > 0) {
      // A crash must not leave a core file in the test's folder.
      struct rlimit none = {0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
      ::signal(rule_.signal, SIG_DFL);
      sigset_t set;
      ::sigemptyset(&set);
      ::sigaddset(&set, rule_.signal);
      ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
      ::raise(rule_.signal);
    }
    finish(code);  // also for a signal whose default is to be ignored
  }

  std::string tool_;
  std::string dir_;
  EngineAnswer rule_;
  standin::TemplateValues values_;
  std::vector<int> uses_;
  bool reading_ = false;
  std::string pending_;
  int recordFd_ = -1;
  std::string inputFile_;
  int sigFd_ = -1;
};

[[noreturn]] void play(const std::string& tool, Args args) {
  std::string dir = standin::DirFromEnv();
  std::optional<EngineAnswer> rule;
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    rule = pickRule(dir, tool, args);
  }
  if (!rule) {
    // Without a rule: the version, or nothing at all.
    rule.emplace();
    if (args == Args{"--version"}) {
      rule->lines.push_back({.out = std::string(tool == "claude" ? standin::kClaudeVersion
                                                                 : standin::kCodexVersion)});
    }
  }
  Engine(tool, std::move(args), dir, *std::move(rule)).Play();
}

}  // namespace
}  // namespace pelmora::testkit

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string tool = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "";
  // Called by its own name, the role comes first: pelmora-standin-engine claude --version
  if (tool == "pelmora-standin-engine" && !args.empty()) {
    tool = args.front();
    args.erase(args.begin());
  }
  if (tool != "claude" && tool != "codex" && tool != "pelmora-rec") {
    std::fputs(
        "usage: claude|codex|pelmora-rec [arguments...] (pelmora-standin-engine linked by that "
        "name)\n",
        stderr);
    return 64;
  }
  try {
    pelmora::testkit::play(tool, std::move(args));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pelmora-standin-engine: %s\n", e.what());
    std::fflush(stderr);
    ::_exit(70);
  }
}
