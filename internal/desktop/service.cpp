#include "internal/desktop/service.h"

#include <filesystem>

#include "internal/desktop/cli.h"
#include "internal/desktop/engine.h"
#include "internal/desktop/locate.h"

namespace pelmora::desktop {

namespace {

constexpr base::Duration kDefaultStartTimeout = std::chrono::seconds(20);

// The engine's own state, in the app folder.
constexpr std::string_view kEngineState = "engine-state";

}  // namespace

Service::Service(Config config) : c(std::move(config)) {
  if (c.StartTimeout <= base::Duration::zero()) c.StartTimeout = kDefaultStartTimeout;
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
      (void)runCLIFor(kSessionCommandTimeout, *p, c.Dir, env, {"session", "end", "--session", id});
    }
  });
}

void Service::retire(const std::shared_ptr<engine>& e, bool kill) {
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
    (void)runCLIFor(kSessionCommandTimeout, *p, c.Dir, engineEnv(),
                    {"session", "end", "--session", e->session});
  });
}

}  // namespace pelmora::desktop
