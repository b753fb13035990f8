#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pelmora::desktop {

class engine;

// The settings of the desktop-tool service. A duration of zero or less means the default.
struct Config {
  std::string Dir;  // the app folder: the engine's home, working folder and records
  // Finds the engine executable (Locate with the operating system and our path); without it
  // there is no engine.
  std::function<base::Result<std::string>()> Locate;
  std::vector<std::string> Env;   // extra environment entries for every engine process
  base::Duration StartTimeout{};  // time limit of an engine start; default 20 s
};

// The desktop-tool service: the part that owns the automation engine's processes and
// sessions.
//
// THREAD SAFETY: every method may be called from any thread. `mu` guards the record and is
// held only for short reads and writes; `locateMu` lets one task at a time look for the
// engine, and is taken before `mu`.
class Service {
 public:
  explicit Service(Config config);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Config& config() const { return c; }

  // The extra environment of every engine process and subcommand: AGENT_DESKTOP_HOME (the
  // absolute path of engine-state in the app folder, when there is one), then Config::Env.
  std::vector<std::string> engineEnv() const;
  // The engine executable, looked for once and then remembered; errNoEngine without Locate.
  base::Result<std::string> enginePath();
  // Ends the sessions an earlier run of the program left open. Runs once per process; callers
  // that come while it runs wait for it, so no session is opened before the sweep is done.
  void EndStaleSessions();
  // Stops the engine (kills it, with `kill`), then ends its session, once per engine.
  void retire(const std::shared_ptr<engine>& e, bool kill);

 private:
  Config c;
  mutable std::mutex mu;
  std::string path;  // guarded by mu
  std::mutex locateMu;
  std::once_flag staleOnce;
};

}  // namespace pelmora::desktop
