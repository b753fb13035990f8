#include "internal/desktop/service.h"

#include <filesystem>
#include <tuple>

#include "internal/base/text.h"
#include "internal/desktop/cli.h"
#include "internal/desktop/engine.h"
#include "internal/desktop/locate.h"

namespace pelmora::desktop {

namespace {

using namespace std::chrono_literals;

// The engine's own state, in the app folder.
constexpr std::string_view kEngineState = "engine-state";

void orDefault(base::Duration& d, base::Duration def) {
  if (d <= base::Duration::zero()) d = def;
}

}  // namespace

std::string cutText(std::string_view s, size_t max) {
  return std::string(base::text::CutBytes(s, max));
}

Service::Service(Config config) : c(std::move(config)) {
  if (c.Version.empty()) c.Version = std::string(kEngineVersion);
  orDefault(c.CallTimeout, 60s);
  orDefault(c.WaitSlack, 5s);
  orDefault(c.StartTimeout, 20s);
  orDefault(c.PollEvery, 3s);
  orDefault(c.GuideFor, 10min);
  orDefault(c.GuideEvery, 2min);
  orDefault(c.PasteSettle, 700ms);
  orDefault(c.HumanQuiet, 1200ms);
  orDefault(c.HumanWait, 8s);
  orDefault(c.HumanPoll, 250ms);
  if (c.Clock == nullptr) c.Clock = &base::RealClock();
  if (!c.Runner.start) {
    c.Runner.start = [](const std::string& path, const std::string& dir,
                        const std::vector<std::string>& env, base::Duration limit,
                        bool headed) { return startEngine(path, dir, env, limit, headed); };
  }
  if (!c.Runner.cli) c.Runner.cli = runCLI;
  if (!c.OpenSettings) {
    c.OpenSettings = [](const std::string& anchor) {
      return openSettings(consts::Tools(), anchor);
    };
  }
  std::tie(life, endLife) = base::WithCancel(base::Context::Background());
  if (!c.Dir.empty()) {
    consent = LoadConsent(c.Dir);
    grants = LoadGrants(c.Dir);
  }
}

// The guide and a wait for Screen Recording wake at once; the task group then waits for them.
Service::~Service() { endLife(); }

std::shared_ptr<Service> New(Config config) { return std::make_shared<Service>(std::move(config)); }

cliResult Service::cli(base::Duration limit, const std::string& enginePath,
                       const std::vector<std::string>& env,
                       const std::vector<std::string>& args) const {
  return c.Runner.cli(limit, enginePath, c.Dir, env, args);
}

std::vector<std::string> Service::engineEnv() const {
  std::vector<std::string> env;
  if (!c.Dir.empty()) {
    std::error_code ec;
    auto home = std::filesystem::absolute(std::filesystem::path(c.Dir) / kEngineState, ec);
    if (!ec) env.push_back("AGENT_DESKTOP_HOME=" + home.lexically_normal().string());
  }
  env.insert(env.end(), c.Env.begin(), c.Env.end());
  return env;
}

base::Result<std::string> Service::enginePath() {
  std::lock_guard search(locateMu);
  {
    std::lock_guard lk(mu);
    if (!path.empty()) return path;
  }
  if (!c.Locate) return base::Fail(errNoEngine);
  auto found = c.Locate();
  if (!found) return base::Fail(found.error());
  std::lock_guard lk(mu);
  path = *found;
  return path;
}

void Service::EndStaleSessions() {
  std::call_once(staleOnce, [this] {
    auto env = engineEnv();
    auto stale = staleSessions(envValue(env, "AGENT_DESKTOP_HOME"));
    if (stale.empty()) return;
    auto p = enginePath();
    if (!p) return;
    for (const auto& id : stale) {
      (void)cli(kSessionCommandTimeout, *p, env, {"session", "end", "--session", id});
    }
  });
}

void Service::retire(const enginePtr& e, bool kill) {
  if (!e) return;
  if (kill) {
    e->kill();
  } else {
    e->stop();
  }
  std::call_once(e->endSession, [&] {
    if (e->session.empty()) return;
    auto p = enginePath();
    if (!p) return;
    (void)cli(kSessionCommandTimeout, *p, engineEnv(), {"session", "end", "--session", e->session});
  });
}

void Service::drop(const enginePtr& e) {
  {
    std::lock_guard lk(mu);
    if (eng == e) eng.reset();
  }
  retire(e, true);
}

void Service::setFailed(bool f) {
  {
    std::lock_guard lk(mu);
    failed = f;
  }
  changed();
}

int Service::Pending() const {
  std::lock_guard lk(mu);
  return pending;
}

bool Service::Busy() {
  if (Pending() > 0) return true;
  return c.Recorder && c.Recorder->Busy();
}

bool Service::acquire() {
  std::lock_guard lk(mu);
  if (pending >= kMaxPending) return false;
  ++pending;
  return true;
}

void Service::release() {
  std::lock_guard lk(mu);
  --pending;
}

void Service::Close() {
  enginePtr e;
  std::shared_ptr<guideChannel> stop;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    e = std::move(eng);
    eng.reset();
    stop = std::move(guideStop);
    guideStop.reset();
    guideOpen = false;
  }
  if (stop) stop->Close();
  endLife();
  retire(e, false);
  if (c.Recorder) c.Recorder->Close();
}

orRefusal<enginePtr> Service::engine() {
  enginePtr cur;
  uint64_t g = 0;
  {
    std::lock_guard lk(mu);
    if (closed) return std::unexpected(failure("engine_failed", "the app is shutting down"));
    cur = eng;
    g = gen;
  }
  if (cur && !cur->isDead()) return cur;
  if (cur) drop(cur);

  auto p = enginePath();
  if (!p) {
    setFailed(true);
    if (p.error().Is(errNoEngine)) return std::unexpected(failure("engine_missing"));
    return std::unexpected(
        failure("engine_failed", "the engine was not found: " + cutText(p.error().Text(), 200)));
  }

  std::vector<std::string> env = engineEnv();
  EndStaleSessions();
  std::string session;
  if (auto id = openSession(*p, c.Dir, env, c.Runner.cli)) session = std::move(*id);
  std::vector<std::string> startEnv = env;
  if (!session.empty()) startEnv.push_back("AGENT_DESKTOP_SESSION=" + session);

  auto started = c.Runner.start(*p, c.Dir, startEnv, c.StartTimeout, false);
  if (!started) {
    if (!session.empty()) {
      (void)cli(kSessionCommandTimeout, *p, env, {"session", "end", "--session", session});
    }
    setFailed(true);
    return std::unexpected(failure(
        "engine_failed", "the engine could not start: " + cutText(started.error().Text(), 300)));
  }
  enginePtr e = std::move(*started);
  e->session = session;

  bool accepted = false;
  {
    std::lock_guard lk(mu);
    if (gen == g && !closed && consent.Choice == "allowed") {
      eng = e;
      failed = false;
      accepted = true;
    }
  }
  if (!accepted) {
    retire(e, false);
    return std::unexpected(failure("not_allowed"));
  }
  changed();
  return e;
}

orRefusal<enginePtr> Service::physicalEngine(const enginePtr& e) {
  {
    std::lock_guard lk(e->hmu);
    if (e->physical && !e->physical->isDead()) return e->physical;
  }
  auto p = enginePath();
  if (!p) {
    return std::unexpected(
        failure("engine_failed", "the engine was not found: " + cutText(p.error().Text(), 200)));
  }
  std::vector<std::string> env = engineEnv();
  if (!e->session.empty()) env.push_back("AGENT_DESKTOP_SESSION=" + e->session);
  auto started = c.Runner.start(*p, c.Dir, env, c.StartTimeout, true);
  if (!started) {
    return std::unexpected(failure("engine_failed", "the physical input engine could not start: " +
                                                        cutText(started.error().Text(), 300)));
  }
  enginePtr phys = std::move(*started);
  enginePtr old;
  bool attached = false;
  {
    std::lock_guard lk(e->hmu);
    if (!e->ending && !e->isDead()) {
      old = std::move(e->physical);
      e->physical = phys;
      attached = true;
    }
  }
  if (!attached) {
    phys->stop();
    return std::unexpected(
        failure("engine_failed", "the engine is restarting. Start again with desktop_snapshot"));
  }
  if (old) old->kill();
  return phys;
}

Result Service::engineErr(const enginePtr& e, const base::Error& err) {
  if (err.Is(errEngineTimeout)) {
    drop(e);
    return failure("timeout",
                   "the engine did not finish in time and is restarting. Start again with "
                   "desktop_snapshot");
  }
  if (err.Is(errEngineEnded)) {
    drop(e);
    return failure("engine_failed",
                   "the engine stopped and is restarting. Start again with desktop_snapshot");
  }
  return failure("engine_failed", cutText(err.Text(), 300));
}

Result Service::physicalErr(const enginePtr& e, const enginePtr& p, const base::Error& err) {
  bool timedOut = err.Is(errEngineTimeout);
  if (timedOut || err.Is(errEngineEnded)) {
    {
      std::lock_guard lk(e->hmu);
      if (e->physical == p) e->physical.reset();
    }
    p->kill();
    if (timedOut) {
      return failure("timeout",
                     "the physical input did not finish in time. Check the result with "
                     "desktop_snapshot before trying again");
    }
    return failure("engine_failed",
                   "the physical input engine stopped and will restart. Check the result with "
                   "desktop_snapshot before trying again");
  }
  return failure("engine_failed", cutText(err.Text(), 300));
}

}  // namespace pelmora::desktop
