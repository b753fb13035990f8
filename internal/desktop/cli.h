#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/proc/ledger.h"

// The engine's environment, working folder and short subcommands, and its sessions.
namespace pelmora::desktop {

// Time limits of the subcommands: session start and end and the cursor overlay, and the
// permissions and the permission guide.
inline constexpr base::Duration kSessionCommandTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kPermissionsCommandTimeout = std::chrono::seconds(20);

// An engine process or subcommand left behind by an application that died: with nobody left to
// close its input, it is terminated, and killed when it has not ended a second later (the wait
// of an engine's stop).
inline const proc::Leftover kEngineLeftover{"automation", SIGTERM, std::chrono::seconds(1)};

// Session ids the engine answers and keeps.
inline constexpr std::string_view kSessionIDPattern = "^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$";
bool validSessionID(std::string_view id);

// The value of the last entry "name=value" in `env`; empty text when there is none.
std::string envValue(const std::vector<std::string>& env, std::string_view name);

// `inherited` with `extra` appended, where an appended entry wins over an earlier one of the
// same name (the earlier one is left out, since a program reads the first it finds).
std::vector<std::string> withEntries(const std::vector<std::string>& inherited,
                                     const std::vector<std::string>& extra);
// Our own environment with `extra` appended (withEntries).
std::vector<std::string> childEnv(const std::vector<std::string>& extra);

// The working folder for an engine process: `dir`, made with mode 0755 when missing; empty
// (our own folder) when `dir` is empty or cannot be made.
std::string workDir(const std::string& dir);

// What a subcommand printed, and its failure (none when it ended with exit status 0). A
// failed command's output still counts where a caller reads it (the permissions answer).
struct cliResult {
  std::string out;
  std::optional<base::Error> err;
};

// Runs the engine with `args` in `dir` with `extraEnv`, under its own time limit (not tied to
// any context), killing it when the limit passes; after it has ended its pipes get at most
// 2 s. A failure to start, the time limit or a non-zero exit is the error.
cliResult runCLI(base::Duration limit, const std::string& path, const std::string& dir,
                 const std::vector<std::string>& extraEnv, const std::vector<std::string>& args);
// runCLI for the standard output alone: the output, or the error.
base::Result<std::string> runCLIFor(base::Duration limit, const std::string& path,
                                    const std::string& dir,
                                    const std::vector<std::string>& extraEnv,
                                    const std::vector<std::string>& args);

// How a subcommand is run: runCLI, or a fake in tests.
using cliRunner = std::function<cliResult(
    base::Duration limit, const std::string& path, const std::string& dir,
    const std::vector<std::string>& extraEnv, const std::vector<std::string>& args)>;

// Opens an engine session (`session start --cursor --no-trace`), shows its cursor overlay and
// answers the session id. A failed command passes its error on; any other answer than ok with
// a valid id is "unreadable session start answer". `run` runs the subcommands (runCLI when
// empty).
base::Result<std::string> openSession(const std::string& path, const std::string& dir,
                                      const std::vector<std::string>& extraEnv,
                                      const cliRunner& run = {});

// The ids of the sessions under the engine home that an earlier run left open: folders of
// `sessions` named by a valid id whose session.json names the same id and has no `ended_at`
// (missing, empty or null). In name order; none when `home` is empty or cannot be listed.
std::vector<std::string> staleSessions(const std::string& home);

}  // namespace pelmora::desktop
