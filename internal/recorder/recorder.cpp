#include "internal/recorder/recorder.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/fsx/fsx.h"
#include "internal/recorder/job.h"

extern char** environ;

namespace pelmora::recorder {
namespace {

using namespace std::chrono_literals;
using desktop::recordArgs;
using desktop::recordOutcome;

constexpr size_t kKept = 8;
constexpr double kMaxSeconds = 600;
constexpr int64_t kMaxWaitMS = 45000;
constexpr int64_t kStartAtBefore = 10000;
constexpr int64_t kStartAtAfter = 60000;
constexpr size_t kMaxLine = 1 << 20;

constexpr std::string_view kBadAction = "action must be start, status or stop";
constexpr std::string_view kBadID = "id must be the rec-… id that start returned";
constexpr std::string_view kBadMarker =
    "marker must start with __rec_ and use only letters, digits, _ and -, up to 80 characters "
    "(it marks the window title)";
constexpr std::string_view kBadStartAt = "start_at must be an integer in epoch ms";
constexpr std::string_view kStartAtRange =
    "start_at must be within -10 s to +60 s of now (by this computer's clock). Pass the same "
    "value as startAt in chrome_demo_cursor";
constexpr std::string_view kShuttingDown = "the app is shutting down";
constexpr std::string_view kNotInTime =
    "the recording helper did not report finding the window in time";

const RE2& idPattern() {
  static const RE2 re("rec-[a-z0-9]{1,40}");
  return re;
}

const RE2& markerPattern() {
  static const RE2 re("__rec_[A-Za-z0-9_-]{1,74}");
  return re;
}

recordOutcome failure(std::string_view code, std::string_view message,
                      const detailMap& extra = {}) {
  return {.text = errText(code, message, extra), .isError = true};
}

recordOutcome badArgs(std::string_view message) { return failure("bad_args", message); }

// The member as a JSON string, trimmed of surrounding white space.
std::optional<std::string> str(const recordArgs& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end()) return std::nullopt;
  std::optional<std::string> out;
  (void)json::Visit(it->second, [&](const json::Value& v) -> base::Status {
    if (auto s = v.String()) out = std::string(base::text::TrimSpace(*s));
    return {};
  });
  return out;
}

// The member as a finite JSON number.
std::optional<double> num(const recordArgs& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end()) return std::nullopt;
  std::optional<double> out;
  (void)json::Visit(it->second, [&](const json::Value& v) -> base::Status {
    if (auto n = v.Number(); n && std::isfinite(*n)) out = *n;
    return {};
  });
  return out;
}

// The application's environment followed by `extra`; an appended entry replaces an inherited
// one of the same name, so the helper reads the appended value.
std::vector<std::string> helperEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto nameOf = [](std::string_view e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || nameOf(x) == nameOf(entry);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

int64_t millisOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<Recorder> New(Config c) { return std::make_shared<Recorder>(std::move(c)); }

Recorder::Recorder(Config cfg) : c(std::move(cfg)) {
  auto orDefault = [](base::Duration& d, base::Duration def) {
    if (d <= base::Duration::zero()) d = def;
  };
  orDefault(c.ArmTimeout, 20s);
  orDefault(c.Slack, 30s);
  orDefault(c.StopWait, 20s);
  orDefault(c.CloseWait, 10s);
  orDefault(c.KillWait, 5s);
  if (!c.Now) c.Now = [] { return std::chrono::system_clock::now(); };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  life = ctx;
  endLife = cancel;
}

Recorder::~Recorder() {
  endLife();
  std::vector<jobPtr> running;
  {
    std::lock_guard lk(mu);
    closed = true;
    running.assign(recent.begin(), recent.end());
    if (cur) running.push_back(cur);
  }
  for (const auto& j : running) {
    if (!j->done.Closed()) j->kill();
  }
  tasks.Wait();
}

void Recorder::log(std::string_view line) const {
  if (c.Log) c.Log(line);
}

int64_t Recorder::nowMs() const { return millisOf(c.Now()); }

bool Recorder::Busy() {
  std::lock_guard lk(mu);
  return cur && !cur->done.Closed();
}

void Recorder::Halt() {
  jobPtr j;
  {
    std::lock_guard lk(mu);
    if (!cur || cur->done.Closed()) return;
    cur->halted = true;
    j = cur;
  }
  log("컴퓨터 조작 허용이 꺼져 녹화를 멈춤: " + j->id);
  j->interrupt();
  tasks.Go([this, j] {
    if (!j->done.WaitFor(c.StopWait)) j->kill();
  });
}

void Recorder::Close() {
  jobPtr j;
  {
    std::lock_guard lk(mu);
    closed = true;
    j = std::move(cur);
    cur.reset();
  }
  if (!j || j->done.Closed()) return;
  j->interrupt();
  if (!j->done.WaitFor(c.CloseWait)) j->kill();
}

recordOutcome Recorder::Record(const base::Context& ctx, const recordArgs& args) {
  std::string action = str(args, "action").value_or("");
  if (action == "start") return start(args);
  if (action != "status" && action != "stop") return badArgs(kBadAction);
  std::string id = str(args, "id").value_or("");
  if (!RE2::FullMatch(id, idPattern())) return badArgs(kBadID);
  if (action == "stop") return stop(id);
  base::Duration wait{};
  if (args.contains("wait_ms")) {
    auto ms = num(args, "wait_ms");
    if (!ms || *ms < 0 || *ms > kMaxWaitMS) {
      return badArgs(fmt::format("wait_ms must be 0 to {}", kMaxWaitMS));
    }
    wait = std::chrono::milliseconds(static_cast<int64_t>(*ms));
  }
  return status(ctx, id, wait);
}

recordOutcome Recorder::start(const recordArgs& args) {
  auto marker = str(args, "marker");
  if (!marker || !RE2::FullMatch(*marker, markerPattern())) return badArgs(kBadMarker);
  auto seconds = num(args, "seconds");
  if (!seconds || *seconds < 1 || *seconds > kMaxSeconds) {
    return badArgs(fmt::format("seconds must be 1 to {}", static_cast<int>(kMaxSeconds)));
  }
  auto now = c.Now();
  int64_t now_ms = millisOf(now);
  int64_t startAt = 0;
  if (args.contains("start_at")) {
    auto at = num(args, "start_at");
    if (!at || std::trunc(*at) != *at) return badArgs(kBadStartAt);
    // Compared as real numbers first, so a huge value never meets an integer conversion.
    if (*at < static_cast<double>(now_ms - kStartAtBefore) ||
        *at > static_cast<double>(now_ms + kStartAtAfter)) {
      return badArgs(kStartAtRange);
    }
    startAt = static_cast<int64_t>(*at);
  }

  auto helper = c.Locate ? c.Locate() : base::Result<std::string>(base::Fail("no locator"));
  if (!helper) return failure("helper_missing", "this app has no recording helper");
  if (c.Dir.empty()) return failure("record_failed", "could not pick the recording folder");
  if (auto st = fsx::MkdirAll(c.Dir, 0755); !st) {
    return failure("record_failed", "could not create the recording folder",
                   {{"detail", rawString(cut(st.error().Text(), 300))}});
  }

  auto j = std::make_shared<job>();
  {
    std::lock_guard lk(mu);
    if (closed) return failure("record_failed", kShuttingDown);
    if (cur && !cur->done.Closed()) {
      return failure("recording_busy", "a recording is already running on this computer",
                     {{"id", rawString(cur->id)}});
    }
    std::vector<std::string> taken;
    for (const auto& r : recent) taken.push_back(r->file);
    if (cur) taken.push_back(cur->file);
    std::string file = freeName(c.Dir, now, taken);
    if (file.empty()) {
      return failure("record_failed", "could not pick a file name in the recording folder");
    }
    j->id = newID(now_ms);
    j->file = std::move(file);
    j->seconds = *seconds;
    j->startAt = startAt;
    j->state = "waiting";
    cur = j;
  }

  std::vector<std::string> argv = {
      "record", "--title", *marker,  "--seconds", fmt::format("{}", *seconds),
      "--out",  j->file,   "--raise"};
  if (startAt > 0) {
    argv.push_back("--start-at");
    argv.push_back(std::to_string(startAt));
  }
  auto child =
      proc::Child::Start(proc::Spec{.path = *helper,
                                    .args = std::move(argv),
                                    .env = helperEnv(c.Env),
                                    .input = proc::Input::kNull,
                                    .out = proc::Output::kCapture,
                                    .err = proc::Output::kCapture,
                                    // Interrupted like a stop, so it still saves.
                                    .leftover = proc::Leftover{"recorder", SIGINT, c.StopWait}});
  if (!child) {
    {
      std::lock_guard lk(mu);
      if (cur == j) cur.reset();
    }
    j->armed.Close();
    j->done.Close();
    return failure("record_failed", "could not start the recording helper",
                   {{"detail", rawString(cut(child.error().Text(), 300))}});
  }
  std::shared_ptr<proc::Child> cmd = std::move(*child);

  bool wasHalted, wasClosed;
  {
    std::lock_guard lk(mu);
    {
      std::lock_guard ck(j->cmu);
      j->cmd = cmd;
    }
    wasHalted = j->halted;
    wasClosed = closed;
    recent.push_back(j);
    while (recent.size() > kKept) recent.pop_front();
  }

  auto readDone = std::make_shared<base::Latch>();
  auto errDone = std::make_shared<base::Latch>();
  tasks.Go([this, j, readDone] {
    read(j);
    readDone->Close();
  });
  tasks.Go([j, cmd, errDone] {
    cmd->ReadStderr(base::Context::Background(),
                    [&](std::string_view chunk) { j->stderrTail.Write(chunk); });
    errDone->Close();
  });
  tasks.Go([this, j, cmd = std::move(cmd), readDone, errDone]() mutable {
    readDone->Wait();
    proc::ExitStatus st = cmd->Wait();
    errDone->Wait();
    // Reaped and read to the end: the process record and its pipes go, and the job keeps
    // only its facts for the list of recent recordings.
    {
      std::lock_guard ck(j->cmu);
      j->cmd.reset();
    }
    cmd.reset();
    finish(j, st.exited ? st.code : -1);
  });

  if (wasClosed || wasHalted) {
    j->kill();
    j->done.Wait();
    if (wasHalted) {
      return failure("stopped_by_user", "not recorded: the user turned off computer control",
                     {{"id", rawString(j->id)}});
    }
    return failure("record_failed", kShuttingDown);
  }

  if (!j->armed.WaitFor(c.ArmTimeout)) {
    j->kill();
    j->done.Wait();
    std::lock_guard lk(mu);
    j->errCode = "record_failed";
    j->detail = detailMap{{"detail", rawString(kNotInTime)}};
  }

  int64_t recordFrom;
  {
    std::lock_guard lk(mu);
    if (j->state == "failed" || j->state == "stopped") {
      if (j->errCode == "screen_recording_off") return {.screenOff = true};
      return failure(j->errCode, "", j->detail.value_or(detailMap{}));
    }
    recordFrom = j->recordFrom;
  }
  base::Duration limit = std::chrono::duration_cast<base::Duration>(
      std::chrono::duration<double>(*seconds) +
      std::chrono::milliseconds(std::max<int64_t>(0, recordFrom - nowMs())) + c.Slack);
  tasks.Go([this, j, limit] { watchdog(j, limit); });
  std::lock_guard lk(mu);
  return {.text = startView(*j)};
}

void Recorder::read(const jobPtr& j) {
  std::shared_ptr<proc::Child> cmd;
  {
    std::lock_guard lk(j->cmu);
    cmd = j->cmd;
  }
  proc::ReadEnd end =
      cmd->ReadLines(base::Context::Background(), kMaxLine, [&](std::string_view line) {
        auto e = json::Decode<event>(line);
        if (!e) return;
        bool armed;
        {
          std::lock_guard lk(mu);
          armed = apply(*j, *e);
        }
        if (armed) j->armed.Close();
      });
  if (end == proc::ReadEnd::kLineTooLong) {
    // Nothing after an over-long line is read, but the pipe is still emptied: a helper
    // blocked on a full pipe could never finish its file.
    cmd->ReadStdout(base::Context::Background(), [](std::string_view) {});
  }
}

void Recorder::finish(const jobPtr& j, int code) {
  bool failed = false;
  std::string errCode;
  {
    std::lock_guard lk(mu);
    if (j->halted) {
      j->state = "stopped";
      j->errCode = "stopped_by_user";
    } else if (code != 0 || !j->errCode.empty()) {
      j->state = "failed";
      if (j->errCode.empty() || j->errCode == "capture_error") j->errCode = exitName(code);
    } else {
      j->state = "done";
    }
    if (j->state != "done" && code != 0 && (!j->detail || j->detail->empty())) {
      if (std::string t = j->stderrTail.Text(); !t.empty()) {
        j->detail = detailMap{{"detail", rawString(cut(t, 300))}};
      }
    }
    if (j->endedAt == 0) j->endedAt = nowMs();
    if (cur == j) cur.reset();
    failed = j->state == "failed";
    errCode = j->errCode;
  }
  if (failed) log(fmt::format("녹화 {} 실패: {} (끝 코드 {})", j->id, errCode, code));
  j->armed.Close();
  j->done.Close();
}

void Recorder::watchdog(const jobPtr& j, base::Duration limit) {
  auto [ctx, cancel] = base::WithTimeout(life, limit);
  bool ended = j->done.Wait(ctx);
  cancel();
  if (ended || life.Done()) return;
  log("녹화가 끝 시간을 넘겨 도우미를 끝냄: " + j->id);
  j->interrupt();
  if (!j->done.WaitFor(c.KillWait)) j->kill();
}

Recorder::jobPtr Recorder::find(const std::string& id) {
  std::lock_guard lk(mu);
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    if ((*it)->id == id) return *it;
  }
  return nullptr;
}

recordOutcome Recorder::view(const jobPtr& j) {
  std::lock_guard lk(mu);
  return {.text = statusView(*j), .isError = j->state == "failed" || j->state == "stopped"};
}

recordOutcome Recorder::status(const base::Context& ctx, const std::string& id,
                               base::Duration wait) {
  jobPtr j = find(id);
  if (!j) {
    return failure("unknown_id",
                   "this app does not know this recording (the app restarted, or the id is old)");
  }
  if (wait > base::Duration::zero()) {
    auto [wctx, cancel] = base::WithTimeout(ctx, wait);
    j->done.Wait(wctx);
    cancel();
  }
  return view(j);
}

recordOutcome Recorder::stop(const std::string& id) {
  jobPtr j = find(id);
  if (!j) {
    return failure("unknown_id",
                   "this app does not know this recording (the app restarted, or the id is old)");
  }
  if (!j->done.Closed()) {
    j->interrupt();
    if (!j->done.WaitFor(c.StopWait)) {
      j->kill();
      j->done.WaitFor(c.KillWait);
    }
  }
  return view(j);
}

}  // namespace pelmora::recorder
