#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/models.h"
#include "internal/agent/paths.h"
#include "internal/agent/probe.h"
#include "internal/agent/process.h"
#include "internal/agent/sys.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timer.h"

// The status checker: how the engines stand (installed, which version, logged in, the Codex
// sandbox verdict) and which models they offer; the fixes the window's engine panel offers
// (installation pages, log-ins, the self-test again); the engines' own update command.
namespace pelmora::agent {

// The installation pages the install fixes open: the engines' own documentation.
inline constexpr std::string_view kClaudeInstallPage = "https://code.claude.com/docs/en/setup";
inline constexpr std::string_view kCodexInstallPage = "https://developers.openai.com/codex/cli";

// Errors of Update. The engine-update coordinator tells the first two apart by identity.
inline constexpr base::ErrorKind ErrNoCLI{"엔진 CLI 를 찾지 못했습니다"};
inline constexpr base::ErrorKind ErrUpdateTimeout{"업데이트가 제한 시간 안에 끝나지 않았습니다"};
inline constexpr base::ErrorKind ErrUpdateFailed{"업데이트 명령이 실패했습니다"};

// The most bytes of an update's report.
inline constexpr size_t kUpdateReportMax = 2048;

// One engine measured: its rows and, when the engine can be used, its models.
struct Measured {
  std::vector<Row> Rows;
  std::optional<EngineInfo> Info;
};

// What an update printed and how it ended.
struct UpdateResult {
  std::string Report;  // at most kUpdateReportMax bytes, starting at a character boundary
  base::Status Err;
};

// One reading of an engine's login status: whether the reading worked, and the state.
struct statusReading {
  bool ok = false;
  bool loggedIn = false;
};
using StatusFn = std::function<statusReading(const base::Context&)>;

// The status checker. The chat side makes one per running app and sets Sys, Paths, Probe, Open,
// OnLoggedIn and Log, leaving the durations at zero (their defaults); tests shorten them.
//
// THREAD SAFETY: every method may be called from any task at once: measures, fixes, log-ins and
// updates run side by side. The fields must not change once it is in use. The mutex guards only
// the Codex model cache and the log-in table and is never held while a command runs.
class Checker {
 public:
  agent::Sys Sys;
  agent::Paths Paths;
  std::shared_ptr<Prober> Probe;  // the Codex sandbox self-test
  // Opens a page in the default browser; empty: it cannot be opened.
  std::function<base::Status(const std::string& url)> Open;
  base::Duration UpdateLimit{};  // one engine update; zero or less: 5 minutes
  // Called, on the watcher's task, when a running log-in of the engine is seen to have worked.
  std::function<void(const std::string& engine)> OnLoggedIn;
  LogFn Log;                    // empty: nothing is logged
  base::Duration LoginPoll{};   // between status readings of a log-in; zero or less: 2 s
  base::Duration LoginGrace{};  // from a seen log-in to the stop of its command; zero: 15 s

  // The other limits; zero or less means the default.
  base::Duration ShortLimit{};   // a login-status command while measuring: 40 s
  base::Duration StatusLimit{};  // one status reading of the log-in watcher: 10 s
  base::Duration ModelsLimit{};  // starting the Codex app server and its model list: 20 s
  base::Duration ModelsFresh{};  // how long a Codex model list is used again: 10 minutes
  base::Duration LoginLimit{};   // one log-in command: 10 minutes
  base::Clock* Clock = nullptr;  // the age of the model list, log-in times and the watcher's
                                 // pauses; empty: the real clock

  Checker() = default;
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // The rows of the engine and, when it can be used, its models. Never fails: every failure
  // shows in the rows. An id outside EngineIDs gives no rows and no models.
  Measured MeasureEngine(const base::Context& ctx, std::string_view engine);

  // Carries out the fix `action` ("claude_install", "codex_login", "codex_probe", ...). mcpURL is
  // the tool endpoint the self-test uses. A log-in runs until its command ends (see login).
  base::Status Fix(const base::Context& ctx, std::string_view action, std::string_view mcpURL);
  // True while a log-in of the engine runs.
  bool LoggingIn(std::string_view engine) const;
  // Cancels every running log-in (their commands are killed); returns at once.
  void StopLogins();

  // Runs the engine's own "update" within UpdateLimit of ctx and answers what it printed. Errors:
  // ErrNoCLI, ErrUpdateTimeout, ctx's cancellation, or ErrUpdateFailed.
  UpdateResult Update(const base::Context& ctx, std::string_view engine);

  // The pieces the methods above are made of.
  std::vector<Row> claudeRows(const base::Context& ctx);
  std::vector<Row> codexRows(const base::Context& ctx);
  // A short engine command within ShortLimit of ctx, in the home folder, without input.
  ShortResult shortCommand(const base::Context& ctx, const std::string& exe,
                           std::vector<std::string> args, std::vector<std::string> env) const;
  // Codex's models through its app server, or the cached list for this path and version; none
  // when they cannot be read (the cache then stays as it was).
  std::optional<EngineInfo> codexEngine(const base::Context& ctx, const std::string& codex,
                                        const std::string& version);
  void forgetCodexModels();
  // The login-status reading of the log-in watcher for the engine: within StatusLimit of the
  // context it is given, in the home folder.
  StatusFn statusCheck(const std::string& engine, const std::string& exe,
                       const std::string& extra) const;
  // One log-in: runs `exe args` (in the Work folder, an input that is never written) and
  // watches the login status meanwhile.
  base::Status login(const base::Context& ctx, const std::string& engine,
                     std::vector<std::string> args, const std::string& extra);
  base::Status open(std::string_view url) const;

 private:
  struct modelCache {
    bool has = false;
    std::string key;  // the executable's path, "|" and its version
    base::TimePoint at;
    EngineInfo info;
  };
  struct loginEntry {
    base::CancelFunc cancel;
  };

  void log(const std::string& line) const;
  base::Clock& clock() const;

  mutable std::mutex mu_;
  modelCache cache_;                                                        // guarded by mu_
  std::map<std::string, std::shared_ptr<loginEntry>, std::less<>> logins_;  // guarded by mu_
};

// Claude Code's answer to "auth status": the JSON object's "loggedIn" when it has a true or
// false one, else whether the command ended with status 0.
bool claudeLoggedIn(std::string_view out, int status);

// An update's report: the output, then the standard-error tail (without a broken character at
// its front) on a line of its own, each trimmed; of a longer text its last kUpdateReportMax
// bytes from a character boundary.
std::string updateTail(std::string_view out, std::string_view tail);

// The log-in command a person can type into a terminal, with the engine's configuration folder
// in front. The system is macOS whatever `goos` says.
std::string LoginCommand(std::string_view goos, std::string_view engine, const Paths& p);

// A duration rounded to whole seconds and written with unit letters: 5s, 1m5s, 1h0m0s.
std::string elapsedText(base::Duration d);

// The text in double quotes, with quotes, backslashes, control and invisible characters and
// bytes that are not UTF-8 escaped.
std::string quotedText(std::string_view text);

}  // namespace pelmora::agent
