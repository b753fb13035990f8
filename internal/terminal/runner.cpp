#include "internal/terminal/runner.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/terminal/env.h"

namespace pelmora::terminal {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxCommandChars = 8000;
constexpr size_t kHead = 8192;
constexpr size_t kRing = 16384;
constexpr Duration kDefaultTimeout = 120s;
constexpr Duration kMaxTimeout = 600s;

constexpr std::string_view kPasswordPhrases[] = {"sudo: a terminal is required",
                                                 "sudo: a password is required", "Password:"};

int64_t msSince(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::SteadyClock::now() - t)
      .count();
}

}  // namespace

base::Status checkReq(const RunReq& req) {
  if (base::text::CountRunes(req.Command) > kMaxCommandChars) return base::Fail(errTooLong);
  struct stat st {};
  if (!req.Cwd.starts_with('/') || ::stat(req.Cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(errBadCwd);
  }
  return {};
}

std::vector<std::string> shellArgs(const Shell& sh, const std::string& command) {
  std::vector<std::string> args = sh.Args;
  std::string name = sh.Path;
  std::replace(name.begin(), name.end(), '\\', '/');
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  name = base::text::ToLowerASCII(name);
  if (name.starts_with("pwsh") || name.starts_with("powershell")) {
    args.push_back(
        "[Console]::OutputEncoding=[Text.Encoding]::UTF8; "
        "$OutputEncoding=[Text.Encoding]::UTF8; " +
        command);
  } else {
    args.push_back(command);
  }
  return args;
}

bool needsPassword(int exitCode, std::string_view output) {
  if (exitCode == 0) return false;
  return std::ranges::any_of(kPasswordPhrases,
                             [&](std::string_view p) { return output.find(p) != output.npos; });
}

base::Result<std::unique_ptr<procRun>> procRun::start(const Shell& sh,
                                                      const std::vector<std::string>& env,
                                                      const RunReq& req,
                                                      std::function<void(std::string_view)> writer,
                                                      const Waits& w) {
  proc::Spec spec{
      .path = sh.Path,
      .args = shellArgs(sh, req.Command),
      .env = env,
      .dir = req.Cwd,
      .group = proc::Group::kOwnSession,
      .input = proc::Input::kNull,
      .out = proc::Output::kCapture,
      .err = req.noStderr ? proc::Output::kNull : proc::Output::kMerge,
      .drain = w.pipe,
      .kill_group_on_exit = true,
      // Should the application die first, its next start ends the session as a stop does.
      .leftover = proc::Leftover{"command", SIGTERM, w.grace},
  };
  auto child = proc::Child::Start(spec);
  if (!child) return base::Fail(child.error());
  std::unique_ptr<procRun> p(new procRun());
  p->child_ = std::move(*child);
  proc::Child* c = p->child_.get();
  base::Latch* copied = &p->copied_;
  // The copier goes on until the pipe ends, or until the drain period after the shell ended
  // when something it left outside its session still holds the pipe.
  p->tasks_.Go([c, copied, writer = std::move(writer)] {
    c->ReadStdout(base::Context::Background(), writer);
    copied->Close();
  });
  return p;
}

procRun::~procRun() {
  if (child_) child_->StopReading();
  tasks_.Wait();
}

procRun::Ended procRun::wait(const base::Context& ctx, const Waits& w) {
  Ended e;
  std::optional<proc::ExitStatus> st = child_->Wait(ctx);
  if (!st) {
    e.ctxFirst = true;
    child_->Signal(SIGTERM);
    st = child_->WaitFor(w.grace);
    if (!st) {
      child_->Signal(SIGKILL);
      st = child_->WaitFor(w.grace);
    }
  }
  if (!copied_.WaitFor(w.pipe)) {
    child_->StopReading();
    (void)copied_.WaitFor(w.pipe);
  }
  if (st && st->exited) e.exit = st->code;
  return e;
}

void outBuf::Write(std::string_view p) {
  std::lock_guard lk(mu_);
  if (log_) {
    log_->Write(p);
  } else if (!logDir_.empty() && !noLog_ &&
             total_ + static_cast<int64_t>(p.size()) > static_cast<int64_t>(kHead + kRing)) {
    spillLocked(p);
  }
  total_ += static_cast<int64_t>(p.size());
  if (head_.size() < kHead) {
    size_t take = std::min(kHead - head_.size(), p.size());
    head_.append(p.substr(0, take));
    p.remove_prefix(take);
  }
  if (p.empty()) return;
  if (ring_.empty()) ring_.resize(kRing);
  if (p.size() >= kRing) {
    std::copy(p.end() - kRing, p.end(), ring_.begin());
    tpos_ = 0;
    tlen_ = kRing;
    return;
  }
  size_t first = std::min(p.size(), kRing - tpos_);
  std::copy(p.begin(), p.begin() + first, ring_.begin() + tpos_);
  std::copy(p.begin() + first, p.end(), ring_.begin());
  tpos_ = (tpos_ + p.size()) % kRing;
  tlen_ = std::min(kRing, tlen_ + p.size());
}

void outBuf::spillLocked(std::string_view p) {
  auto log = capLog::create(logDir_, "r_" + randID());
  if (!log) {
    noLog_ = true;
    return;
  }
  log_ = *log;
  log_->Write(head_);
  log_->Write(ringLocked());
  log_->Write(p);
}

std::string outBuf::ringLocked() const {
  if (tlen_ < kRing) return ring_.substr(0, tlen_);
  std::string out = ring_.substr(tpos_);
  out.append(ring_, 0, tpos_);
  return out;
}

std::pair<std::string, bool> outBuf::String() {
  std::lock_guard lk(mu_);
  std::string ring = ringLocked();
  if (static_cast<int64_t>(head_.size() + ring.size()) < total_) {
    return {joinCut(head_, ring, total_), true};
  }
  return {head_ + ring, false};
}

std::string outBuf::LogPath() {
  std::lock_guard lk(mu_);
  return log_ ? log_->path() : std::string();
}

void outBuf::Close() {
  std::lock_guard lk(mu_);
  if (log_) (void)log_->Close();
}

base::Result<RunOut> Run(const base::Context& ctx, const Shell& sh,
                         const std::vector<std::string>& env, const RunReq& req, const Waits& w) {
  if (auto st = checkReq(req); !st) return base::Fail(st.error());
  auto buf = std::make_shared<outBuf>(req.LogDir);
  struct closer {
    outBuf* b;
    ~closer() { b->Close(); }
  } closeBuf{buf.get()};

  const base::TimePoint started = base::SteadyClock::now();
  auto p = procRun::start(
      sh, cmdEnv(env, req.Cwd), req, [buf](std::string_view s) { buf->Write(s); }, w);
  RunOut out;
  out.Cwd = req.Cwd;
  if (!p) {
    out.ExitCode = -1;
    out.Output = "could not start the shell: " + p.error().Text() + "\n";
    out.Ms = msSince(started);
    return out;
  }
  Duration limit = req.Timeout;
  if (limit <= Duration::zero()) limit = kDefaultTimeout;
  if (limit > kMaxTimeout) limit = kMaxTimeout;
  auto [runCtx, cancel] = base::WithTimeout(ctx, limit);
  procRun::Ended e = (*p)->wait(runCtx, w);
  p->reset();
  auto [text, shortened] = buf->String();
  out.ExitCode = e.exit;
  out.Output = std::move(text);
  out.Ms = msSince(started);
  auto why = runCtx.Err();
  out.TimedOut = e.ctxFirst && !ctx.Done() && why && why->Is(base::kDeadlineExceeded);
  out.Truncated = shortened;
  out.LogPath = buf->LogPath();
  out.NeedsPassword = needsPassword(out.ExitCode, out.Output);
  cancel();
  return out;
}

}  // namespace pelmora::terminal
