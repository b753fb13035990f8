#include "internal/terminal/jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "internal/fsx/fsx.h"

namespace pelmora::terminal {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxRunning = 8;
constexpr int kMaxBackground = 4;
constexpr Duration kMaxJobTimeout = 600s;

}  // namespace

Jobs::Jobs(Config c) : c_(std::move(c)) {
  if (c_.stopWait <= Duration::zero()) c_.stopWait = 6s;
  if (c_.keep <= Duration::zero()) c_.keep = 24h;
}

Jobs::~Jobs() {
  std::vector<std::shared_ptr<job>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, j] : jobs_) all.push_back(j);
  }
  for (auto& j : all) j->cancel();
  tasks_.Close();
  tasks_.Wait();
}

base::Result<std::function<void()>> Jobs::Acquire(bool background) {
  std::lock_guard lk(mu_);
  if (running_ >= kMaxRunning || (background && bg_ >= kMaxBackground)) {
    return base::Fail(errTooMany);
  }
  running_++;
  if (background) bg_++;
  auto once = std::make_shared<std::atomic<bool>>(false);
  return std::function<void()>([this, background, once] {
    if (once->exchange(true)) return;
    std::lock_guard lk(mu_);
    running_--;
    if (background) bg_--;
  });
}

base::Result<std::string> Jobs::StartBackground(const Shell& sh, const EnvList& env,
                                                const RunReq& req) {
  if (auto st = checkReq(req); !st) return base::Fail(st.error());
  auto release = Acquire(true);
  if (!release) return base::Fail(release.error());
  auto j = std::make_shared<job>();
  j->id = "j_" + randID();
  auto log = capLog::create(c_.dir, j->id);
  if (!log) {
    (*release)();
    return base::Fail(log.error());
  }
  j->log = *log;
  j->command = req.Command;
  j->cwd = req.Cwd;
  base::Context jobCtx;
  if (req.Timeout <= Duration::zero()) {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    jobCtx = c;
    j->cancel = cancel;
  } else {
    auto [c, cancel] = base::WithTimeout(base::Context::Background(),
                                         std::min<Duration>(req.Timeout, kMaxJobTimeout));
    jobCtx = c;
    j->cancel = cancel;
  }
  {
    std::lock_guard lk(mu_);
    jobs_[j->id] = j;
  }
  std::shared_ptr<capLog> jl = j->log;
  auto p = procRun::start(
      sh, cmdEnv(env, req.Cwd), req, [jl](std::string_view s) { jl->Write(s); }, c_.waits);
  std::shared_ptr<procRun> run;
  std::string startErr;
  if (p) {
    run = std::move(*p);
  } else {
    startErr = p.error().Text();
  }
  const Waits waits = c_.waits;
  bool started = tasks_.Go([this, j, run, startErr, jobCtx, waits, rel = *release] {
    int exit = -1;
    if (!run) {
      j->log->Write("could not start the shell: " + startErr + "\n");
    } else {
      exit = run->wait(jobCtx, waits).exit;
    }
    j->cancel();
    (void)j->log->Close();
    {
      std::lock_guard lk(mu_);
      j->running = false;
      j->exit = exit;
      j->endedAt = std::chrono::system_clock::now();
    }
    rel();
    j->done.Close();
  });
  if (!started) {
    // Only while the jobs are being torn down: end the job here.
    if (run) (void)run->wait(base::Context::Background(), c_.waits);
    (void)j->log->Close();
    {
      std::lock_guard lk(mu_);
      j->running = false;
      j->endedAt = std::chrono::system_clock::now();
    }
    (*release)();
    j->done.Close();
  }
  return j->id;
}

std::shared_ptr<Jobs::job> Jobs::find(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

std::optional<std::pair<std::string, std::string>> Jobs::Describe(const std::string& id) {
  auto j = find(id);
  if (!j) return std::nullopt;
  return std::make_pair(j->command, j->cwd);
}

base::Result<ReadOut> Jobs::Read(const std::string& id) {
  auto j = find(id);
  if (!j) return base::Fail(errNoJob);
  bool running;
  int64_t readAt;
  int exit;
  {
    std::lock_guard lk(mu_);
    running = j->running;
    readAt = j->readAt;
    exit = j->exit;
  }
  capLog::Piece p = j->log->readSince(readAt, !running);
  {
    std::lock_guard lk(mu_);
    j->readAt = p.next;
  }
  ReadOut out{.Output = std::move(p.text),
              .Running = running,
              .Truncated = p.cut,
              .LogPath = j->log->path()};
  if (!running) out.ExitCode = exit;
  return out;
}

base::Result<ReadOut> Jobs::Stop(const std::string& id) {
  auto j = find(id);
  if (!j) return base::Fail(errNoJob);
  j->cancel();
  (void)j->done.WaitFor(c_.stopWait);
  return Read(id);
}

std::vector<Stopped> Jobs::StopAll() {
  std::vector<std::shared_ptr<job>> running;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, j] : jobs_) {
      if (j->running) running.push_back(j);
    }
  }
  for (auto& j : running) j->cancel();
  const base::TimePoint until = base::SteadyClock::now() + c_.stopWait;
  for (auto& j : running) {
    auto left = until - base::SteadyClock::now();
    if (left <= Duration::zero() || !j->done.WaitFor(left)) break;
  }
  std::vector<Stopped> out;
  std::lock_guard lk(mu_);
  for (auto& j : running) {
    Stopped s{.Command = j->command, .Cwd = j->cwd};
    if (!j->running) s.Exit = j->exit;
    out.push_back(std::move(s));
  }
  return out;
}

void Jobs::Sweep() {
  const auto cutoff = std::chrono::system_clock::now() -
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(c_.keep);
  std::vector<std::string> remove;
  std::vector<std::string> kept;
  {
    std::lock_guard lk(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      auto& j = it->second;
      if (!j->running && j->endedAt < cutoff) {
        remove.push_back(j->log->path());
        it = jobs_.erase(it);
      } else {
        kept.push_back(j->id + ".log");
        ++it;
      }
    }
  }
  for (const auto& p : remove) (void)fsx::Remove(p);
  auto names = fsx::ReadDirNames(c_.dir);
  if (!names) return;
  for (const auto& name : *names) {
    if (!name.ends_with(".log") || std::ranges::find(kept, name) != kept.end()) continue;
    std::string path = fsx::Join(c_.dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (mtime < cutoff) (void)fsx::Remove(path);
  }
}

}  // namespace pelmora::terminal
