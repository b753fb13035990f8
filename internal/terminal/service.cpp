#include "internal/terminal/service.h"

#include <cstdlib>

#include "internal/base/json_writer.h"
#include "internal/base/text.h"
#include "internal/fsx/fsx.h"
#include "internal/terminal/history.h"

extern char** environ;

namespace pelmora::terminal {
namespace {

using namespace std::chrono_literals;
using base::json::Raw;

constexpr int64_t kDefaultTimeoutS = 120;
constexpr int64_t kMaxTimeoutS = 600;

constexpr std::string_view kNoteEn = "Commands that need a password cannot run here.";
constexpr std::string_view kNoteKo = "비밀번호가 필요한 명령은 실행할 수 없습니다.";

Raw jstr(std::string_view s) {
  Raw r;
  base::json::Writer w(r.text);
  w.String(s);
  return r;
}
Raw jint(int64_t v) { return Raw{std::to_string(v)}; }
Raw jbool(bool v) { return Raw{v ? "true" : "false"}; }

Result ok(std::map<std::string, Raw> data) { return Result{.OK = true, .Data = std::move(data)}; }

Result inputErr(const base::Error& err) {
  if (err.Is(errBadCwd)) return failure("bad_cwd", err.Text());
  return failure("bad_args", err.Text());
}

int64_t elapsedMs(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::SteadyClock::now() - t)
      .count();
}

std::string homeFromEnv() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

std::map<std::string, Raw> readData(const std::string& id, const ReadOut& r) {
  std::map<std::string, Raw> d{{"job", jstr(id)},
                               {"output", jstr(r.Output)},
                               {"running", jbool(r.Running)},
                               {"log", jstr(r.LogPath)}};
  if (r.ExitCode) d["exit_code"] = jint(*r.ExitCode);
  if (r.Truncated) d["truncated"] = jbool(true);
  return d;
}

Result noJob(const std::string& id) {
  return failure("no_job", "no job " + id + " on this computer");
}

// Runs the function when the scope ends.
template <class F>
struct onExit {
  F f;
  ~onExit() { f(); }
};
template <class F>
onExit(F) -> onExit<F>;

}  // namespace

Shell PickShell(const std::string& goos, const std::string& zsh) {
  const char* env = std::getenv("SHELL");
  std::string path(base::text::TrimSpace(env ? env : ""));
  if (path.empty()) path = goos == "darwin" ? zsh : "/bin/bash";
  return Shell{.Path = path, .Args = {"-c"}};
}

Service::Service(Config c) : c_(std::move(c)) {
  if (c_.Grace <= Duration::zero()) c_.Grace = 3s;
  if (c_.Pipe <= Duration::zero()) c_.Pipe = 2s;
  if (c_.StopWait <= Duration::zero()) c_.StopWait = 6s;
  if (c_.ProbeTimeout <= Duration::zero()) c_.ProbeTimeout = 5s;
  if (c_.SweepEvery <= Duration::zero()) c_.SweepEvery = 1h;
  if (c_.Keep <= Duration::zero()) c_.Keep = 24h;
  if (!c_.Home) c_.Home = homeFromEnv;
  sh_ = PickShell(c_.GOOS, c_.Zsh);
  EnvList base;
  for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
  env_ = std::make_unique<EnvCache>(EnvCache::Config{
      .sh = sh_, .base = std::move(base), .readTimeout = c_.ProbeTimeout, .pipe = c_.Pipe});
  jobs_ = std::make_unique<Jobs>(Jobs::Config{
      .dir = fsx::Join(c_.Dir, "terminal"),
      .waits = Waits{.grace = c_.Grace, .pipe = c_.Pipe},
      .stopWait = c_.StopWait,
      .keep = c_.Keep,
  });
  auto [s, cancel] = base::WithCancel(base::Context::Background());
  stop_ = s;
  stopCancel_ = cancel;
  tasks_.Go([this] { sweepLoop(); });
}

Service::~Service() {
  stopCancel_();
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lk(mu_);
    for (auto& [seq, r] : fg_) cancels.push_back(r.cancel);
  }
  for (auto& c : cancels) c();
  tasks_.Wait();
}

std::shared_ptr<Service> New(Config c) { return std::make_shared<Service>(std::move(c)); }

void Service::sweepLoop() {
  jobs_->Sweep();
  while (!stop_.WaitFor(c_.SweepEvery)) jobs_->Sweep();
}

std::optional<Result> Service::gateRefusal() {
  if (!c_.Gate) return failure("off", "terminal commands are turned off on this computer");
  auto [on, allowed] = c_.Gate();
  if (!on) return failure("off", "terminal commands are turned off on this computer");
  if (!allowed) return failure("not_allowed", "computer control is not allowed on this computer");
  return std::nullopt;
}

Result Service::Call(const base::Context& ctx, std::string_view text) {
  auto a = base::json::Decode<Args>(text);
  if (!a) return failure("bad_args", "arguments are not valid: " + a.error().Text());
  if (auto r = gateRefusal()) return *r;
  if (a->action == "run") return run(ctx, *a);
  if (a->action == "read" || a->action == "stop") {
    if (a->job.empty()) return failure("bad_args", "job is required");
    return a->action == "read" ? read(*a) : stopJob(*a);
  }
  return failure("bad_args", "action must be run, read or stop");
}

Result Service::run(const base::Context& ctx, const Args& a) {
  if (base::text::TrimSpace(a.command).empty()) {
    return failure("bad_args", "command is required");
  }
  std::string cwd = a.cwd;
  if (cwd.empty()) {
    cwd = c_.Home();
    if (cwd.empty()) return failure("bad_cwd", "the home folder is unknown; pass cwd");
  }
  int64_t secs = 0;
  if (!(a.background && a.timeout_s <= 0)) {
    secs = a.timeout_s;
    if (secs <= 0) secs = kDefaultTimeoutS;
    if (secs > kMaxTimeoutS) secs = kMaxTimeoutS;
  }
  RunReq req{.Command = a.command,
             .Cwd = cwd,
             .Timeout = std::chrono::seconds(secs),
             .LogDir = jobs_->dir()};
  if (auto st = checkReq(req); !st) return inputErr(st.error());
  if (a.background) return runBackground(ctx, a, req);

  auto release = jobs_->Acquire(false);
  if (!release) return failure("busy", release.error().Text());
  onExit releaseSlot{[&] { (*release)(); }};

  auto [runCtx, cancel] = base::WithCancel(ctx);
  auto done = std::make_shared<base::Latch>();
  uint64_t seq;
  {
    std::lock_guard lk(mu_);
    seq = ++fgSeq_;
    fg_[seq] = fgRun{.cancel = cancel, .done = done};
  }
  onExit untrack{[&, cancel = cancel] {
    cancel();
    done->Close();
    std::lock_guard lk(mu_);
    fg_.erase(seq);
  }};

  const auto at = std::chrono::system_clock::now();
  EnvList env = env_->Env(runCtx);
  if (auto r = gateRefusal()) return *r;
  auto out = Run(runCtx, sh_, env, req, Waits{.grace = c_.Grace, .pipe = c_.Pipe});
  if (!out) return inputErr(out.error());

  (void)AppendHistory(c_.Dir, HistoryEntry{.at = historyTime(at),
                                           .command = a.command,
                                           .cwd = out->Cwd,
                                           .exit = out->ExitCode,
                                           .ms = out->Ms,
                                           .source = a.source,
                                           .conn = a.conn,
                                           .action = "run",
                                           .timed_out = out->TimedOut});
  std::string output = std::move(out->Output);
  if (out->NeedsPassword) {
    if (!output.empty() && !output.ends_with('\n')) output.push_back('\n');
    output.append(Lang == "en" ? kNoteEn : kNoteKo);
    output.push_back('\n');
  }
  std::map<std::string, Raw> d{{"exit_code", jint(out->ExitCode)},
                               {"output", jstr(output)},
                               {"ms", jint(out->Ms)},
                               {"cwd", jstr(out->Cwd)},
                               {"timed_out", jbool(out->TimedOut)}};
  if (out->Truncated) {
    d["truncated"] = jbool(true);
    if (!out->LogPath.empty()) d["log"] = jstr(out->LogPath);
  }
  return ok(std::move(d));
}

Result Service::runBackground(const base::Context& ctx, const Args& a, const RunReq& req) {
  EnvList env = env_->Env(ctx);
  auto id = jobs_->StartBackground(sh_, env, req);
  if (!id) {
    if (id.error().Is(errTooMany)) return failure("busy", id.error().Text());
    return inputErr(id.error());
  }
  if (auto r = gateRefusal()) {
    (void)jobs_->Stop(*id);
    return *r;
  }
  (void)AppendHistory(c_.Dir, HistoryEntry{.at = historyTime(std::chrono::system_clock::now()),
                                           .command = a.command,
                                           .cwd = req.Cwd,
                                           .source = a.source,
                                           .conn = a.conn,
                                           .action = "background"});
  return ok({{"job", jstr(*id)}, {"running", jbool(true)}, {"cwd", jstr(req.Cwd)}});
}

Result Service::read(const Args& a) {
  auto r = jobs_->Read(a.job);
  if (!r) return noJob(a.job);
  return ok(readData(a.job, *r));
}

Result Service::stopJob(const Args& a) {
  auto what = jobs_->Describe(a.job);
  if (!what) return noJob(a.job);
  const auto at = std::chrono::system_clock::now();
  const auto t0 = base::SteadyClock::now();
  auto r = jobs_->Stop(a.job);
  if (!r) return noJob(a.job);
  (void)AppendHistory(c_.Dir, HistoryEntry{.at = historyTime(at),
                                           .command = what->first,
                                           .cwd = what->second,
                                           .exit = r->ExitCode,
                                           .ms = elapsedMs(t0),
                                           .source = a.source,
                                           .conn = a.conn,
                                           .action = "stop"});
  return ok(readData(a.job, *r));
}

bool Service::Busy() {
  std::lock_guard lk(mu_);
  return !fg_.empty();
}

void Service::StopAllFor(const std::string& reason) {
  std::vector<fgRun> runs;
  {
    std::lock_guard lk(mu_);
    for (auto& [seq, r] : fg_) runs.push_back(r);
  }
  for (auto& r : runs) r.cancel();

  const auto at = std::chrono::system_clock::now();
  const auto t0 = base::SteadyClock::now();
  auto stopped = jobs_->StopAll();
  if (!reason.empty()) {
    for (const auto& s : stopped) {
      (void)AppendHistory(c_.Dir, HistoryEntry{.at = historyTime(at),
                                               .command = s.Command,
                                               .cwd = s.Cwd,
                                               .exit = s.Exit,
                                               .ms = elapsedMs(t0),
                                               .action = "stop",
                                               .by = reason});
    }
  }
  const base::TimePoint until = base::SteadyClock::now() + c_.StopWait;
  for (auto& r : runs) {
    auto left = until - base::SteadyClock::now();
    if (left <= Duration::zero() || !r.done->WaitFor(left)) break;
  }
}

void Service::CloseFor(const std::string& reason) {
  std::call_once(closeOnce_, [this] { stopCancel_(); });
  StopAllFor(reason);
}

}  // namespace pelmora::terminal
