#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/paths.h"
#include "internal/agent/process.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/consts/consts.h"

// Finding the engines' executables and building the environment every engine command runs with.
namespace pelmora::agent {

// Writes one line to the app log.
using LogFn = std::function<void(const std::string& line)>;

// The engine layer's view of the system. A plain value, made once by each component that needs
// it and copied freely; nothing in it changes afterwards.
//
// THREAD SAFETY: Find and ChildEnv only read the environment and the file system; any number of
// tasks may call them at once. Nothing is cached: every call reads PATH again and looks at the
// folders again, so an engine installed, moved or removed while the app runs is seen at once.
struct Sys {
  std::string GOOS;
  // The person's home folder: base of the home-relative search folders, and working folder of
  // the short engine commands.
  std::string Home;
  // One variable of the application's environment ("" when unset); read for PATH.
  std::function<std::string(const std::string&)> Getenv;
  // The application's whole environment, name=value entries: the base of every engine's.
  std::function<std::vector<std::string>()> Environ;
  // The starter of child processes; empty: agent::Spawn.
  agent::Starter Spawn;
  // Put in front of the absolute install folders (/opt/homebrew/bin, /usr/local/bin, /usr/bin):
  // empty in a release, where they are the real folders; the build's stand-in root in the test
  // configuration, so an engine installed on the build machine is never found by a test. Tests
  // give a root of their own.
  std::string SystemRoot = std::string(consts::kSystemRoot);
  // The time limit of the short engine commands of a run: the version, Codex's login status and
  // the registration with Codex. Zero: 30 s.
  base::Duration ShortTimeout{};
  // The time limit of a logout. Zero: 40 s.
  base::Duration LogoutTimeout{};

  // The full path of the first executable file `name` in the search folders, exactly as joined
  // from folder and name (symbolic links are not resolved); "" when there is none. Never fails:
  // what cannot be read counts as absent.
  std::string Find(std::string_view name) const;

  // The environment of a child that runs `exe` (a path Find answered): the application's
  // environment without the engine-configuration variables (stripEnv) and without malformed
  // entries, then a PATH that begins with exe's folder and goes on with the search folders,
  // each listed once, then `extra` unchanged.
  std::vector<std::string> ChildEnv(std::string_view exe,
                                    const std::vector<std::string>& extra = {}) const;

  // The engine's version: `exe --version` within ShortTimeout of ctx, with the environment
  // ChildEnv(exe, extra), in the home folder; parseVersion of what it printed. Empty when it
  // cannot start, does not end in time or ends with a status other than 0.
  std::string version(const base::Context& ctx, const std::string& exe,
                      const std::vector<std::string>& extra) const;
  // Whether Codex reports a login: `codex login status` (Codex's home from p, in p.Work) started
  // and ended with status 0 within ShortTimeout.
  bool codexLoggedIn(const base::Context& ctx, const Paths& p, const std::string& codex) const;
  // Registers `url` as Codex's tool server `pelmora` (bearer token from PELMORA_RUN_TOKEN)
  // unless the marker .pelmora-mcp-url in Codex's home already names it; afterwards the marker
  // names it (its text and a line feed, mode 0600). Fails with the command's own error when it
  // could not start or did not end within ShortTimeout, "codex mcp add 실패" for another exit
  // status, or the marker's write error.
  base::Status codexSetup(const base::Context& ctx, const Paths& p, const std::string& codex,
                          std::string_view url) const;

  // Log the engine out of the configuration folder p names (`claude auth logout` with
  // CLAUDE_CONFIG_DIR, `codex logout` with CODEX_HOME), in the home folder, within
  // LogoutTimeout of ctx. Nothing runs when the engine is not found; the outcome is ignored.
  void LogoutClaude(const base::Context& ctx, const Paths& p) const;
  void LogoutCodex(const base::Context& ctx, const Paths& p) const;

  // Starts a command with Spawn when set, else with agent::Spawn.
  base::Result<std::shared_ptr<Proc>> start(const Cmd& cmd) const;
  // The starter start() uses, for runShort.
  Starter starter() const;

  // The search folders, in order: the entries of PATH, twelve install folders, then the nvm
  // folders of node versions, newest first. May name a folder twice.
  std::vector<std::string> searchDirs() const;
};

// The version in a version command's output: the first blank-separated piece longer than 2
// bytes that begins with a digit and holds a "."; empty when there is none.
std::string parseVersion(std::string_view out);

// PATH split at ":", empty entries dropped.
std::vector<std::string> splitPath(std::string_view path);

// The order of nvm folders (".../<version>/bin"): true when a comes before b. The key of a
// folder is its version folder's name without one leading "v", split at "."; each part a
// decimal number, anything else 0. Larger numbers first, part by part; with equal parts the
// longer key first. Equal keys are equal (sort stably).
bool numericDesc(std::string_view a, std::string_view b);

// Whether the path (links followed) can be examined, is no folder, and has an execute bit.
bool isExecutable(const std::string& path);

// Whether an inherited variable is left out of engine environments, decided on its name
// upper-cased: the credential and provider variables of the engines pass; every other name
// beginning CLAUDE_ or CODEX_, and CLAUDECODE, PELMORA_RUN_TOKEN and PATH, are dropped.
bool stripEnv(std::string_view name);

}  // namespace pelmora::agent
