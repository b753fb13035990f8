#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/latch.h"
#include "internal/base/task_group.h"
#include "internal/base/timer.h"
#include "internal/desktop/cli.h"
#include "internal/desktop/consent.h"
#include "internal/desktop/hooks.h"
#include "internal/desktop/input.h"
#include "internal/desktop/privacy.h"
#include "internal/desktop/result.h"
#include "internal/desktop/state.h"
#include "internal/desktop/turn.h"

namespace pelmora::desktop {

class engine;
// A permission guide's stop channel: cancelling it wakes the guide from its wait.
struct guideChannel {
  base::Context ctx;
  base::CancelFunc cancel;
  void Close() const { cancel(); }
};
using enginePtr = std::shared_ptr<engine>;
struct request;
struct toolSpec;
struct toolResult;
struct contentItem;

// A value, or the refusal that answers the call instead.
template <class T>
using orRefusal = std::expected<T, Result>;

// How the service starts engine processes and runs the engine's subcommands: the real
// processes (startEngine, runCLI) when a member is empty, a fake in tests.
struct engineRunner {
  std::function<base::Result<enginePtr>(const std::string& path, const std::string& dir,
                                        const std::vector<std::string>& env, base::Duration limit,
                                        bool headed)>
      start;
  cliRunner cli;
};

// The settings of the desktop-tool service. A duration of zero or less means the default.
struct Config {
  std::string GOOS;        // "darwin": the steps that belong to macOS run
  std::string Dir;         // the app folder: the engine's home, the records and the call log
  bool Available = false;  // computer control can run here (the engine is in the bundle)
  // Finds the engine executable; without it there is no engine.
  std::function<base::Result<std::string>()> Locate;
  std::vector<std::string> Env;  // extra environment entries for every engine process
  std::function<std::vector<std::string>()> SessionEnv;  // not used on macOS
  std::string Version;            // reported as engineVersion; default "1.4.0"
  base::Duration CallTimeout{};   // the turn's wait from arrival, each engine request: 60 s
  base::Duration WaitSlack{};     // added to the wait of desktop_wait: 5 s
  base::Duration StartTimeout{};  // an engine start: 20 s
  base::Duration PollEvery{};     // the permission guide's polls: 3 s
  base::Duration GuideFor{};      // the permission guide's life: 10 min
  base::Duration GuideEvery{};    // repeated guides and screen-recording asks: 2 min
  std::shared_ptr<desktop::Recorder> Recorder;  // none: recordings are unsupported
  // Opens a Privacy & Security pane by its anchor; none: openSettings with the system's `open`.
  std::function<base::Status(const std::string& anchor)> OpenSettings;
  // Resets one privacy service of the app (ResetTCC); none: resets are unsupported.
  std::function<base::Status(const std::string& service)> ResetPerm;
  std::shared_ptr<desktop::Clipboard> Clipboard;  // none: no real paste
  base::Duration PasteSettle{};                   // after the paste key: 700 ms
  std::function<base::Result<PointOwner>(double x, double y)> PointAt;
  std::function<base::Result<FrontInfo>()> Front;
  base::Duration FrontPoll{};  // between looks for the front app: 150 ms
  std::function<base::Result<base::Duration>()> HumanIdle;
  std::function<base::Status(const FrontInfo&)> Activate;
  base::Duration HumanQuiet{};  // quiet time before real keys: 1.2 s
  base::Duration HumanWait{};   // longest wait for it: 8 s
  base::Duration HumanPoll{};   // between looks: 250 ms

  base::Clock* Clock = nullptr;  // time as the service sees it; the real clock when unset
  engineRunner Runner;           // the real processes when empty
};

// The default engine version reported in the state.
inline constexpr std::string_view kEngineVersion = "1.4.0";
// Calls admitted at once, running and waiting together.
inline constexpr int kMaxPending = 8;

// The desktop-tool service: carries out the `desktop_*` tool calls under consent, grants,
// privacy permissions and guards, owns the automation engine's processes and reports the
// computer-control state.
//
// THREAD SAFETY: every method may be called from any thread. `mu` guards the record and is
// held only for short reads and writes, never during engine traffic or callback calls;
// `sendMu` orders state reports and is held while OnState runs; `locateMu` lets one task at a
// time look for the engine. Lock order: locateMu before mu, sendMu before mu. Tool calls run
// one at a time under the turn; the engine's records (snaps, windows, prompts) are touched only
// by the holder of the turn. The callbacks are set once, after New and before the service is
// shared, and are called outside `mu`.
class Service {
 public:
  explicit Service(Config config);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Config& config() const { return c; }

  // --- callbacks of the app core -------------------------------------------------------------
  std::function<void(const desktop::State&)> OnState;  // while sendMu is held
  std::function<void()> OnGranted;                     // computer control is ready
  std::function<void()> OnPermLost;                    // Accessibility was lost
  std::function<void()> OnScreenNeeded;                // a recording needs Screen Recording
  std::function<void()> OnTerminalOff;                 // terminal commands were switched off

  // --- the call path -------------------------------------------------------------------------

  // Runs one tool call and answers it; every refusal is a Result with OK false. A call still
  // waiting for its turn when `ctx` ends is not run.
  Result Call(const base::Context& ctx, std::string_view tool, std::string_view args);
  // Calls pending, or a recording that has not finished.
  bool Busy();
  // Calls admitted and not yet finished, 0 to 8.
  int Pending() const;
  // Ends the service: the guide stops, the engine is retired gently, the recorder closes.
  // Later calls pass the checks but are answered "the app is shutting down". Once only.
  void Close();

  // --- the state (state.cpp) -----------------------------------------------------------------

  desktop::State State() const;
  // Reports the whole state through OnState, changed or not.
  void SendState();
  // Reports the state when it differs from the last report. Must not be called under `mu`.
  void changed();

  // A full-screen screenshot for the window: the image bytes, or an error code. Takes the turn
  // only when it is free at once; takes no pending place and writes no call-log entry.
  std::pair<std::string, std::string> Snap(const base::Context& ctx);

  // --- consent and grants (grants.cpp) -------------------------------------------------------

  base::Status SetAllowed(bool on);
  desktop::Consent Consent() const;
  bool allowed() const;
  bool Allowed() const { return allowed(); }
  base::Status SetGrant(std::string_view kind, bool on);
  bool TerminalOn() const;
  std::map<std::string, std::string> Grants() const;
  // Reads the grant file again every `interval` until `ctx` ends.
  void WatchGrants(const base::Context& ctx, base::Duration interval);
  void reloadGrants();
  // The refusal of a call that needs this grant kind, or none.
  std::optional<Result> needGrant(std::string_view kind) const;
  // Computer control must not touch this app now.
  bool blocked(std::string_view app) const;

  // --- privacy permissions (perms.cpp) -------------------------------------------------------

  struct permWords {
    std::string perm;
    std::string screen;
  };
  // Both permissions read through the engine's `permissions` subcommand.
  base::Result<permWords> readPerms();
  // readPerms, storing what it read.
  base::Result<permWords> checkPerms();
  // The permission loop's re-check: only while open, allowed, available, on macOS.
  base::Status CheckPerms();
  // The same without the consent condition (before the person's Allow is saved).
  base::Status ProbePerms();
  // Stores the non-empty words and acts on the changes.
  void setPerms(std::string_view perm, std::string_view screen);
  std::string permOf() const;
  std::string screenOf() const;
  bool GuideOpen() const;
  // Starts computer control after the person allowed it: reads the permissions and, with
  // `open`, announces a ready computer control, or opens the missing permission's pane and
  // starts the guide.
  void Activate(bool open);
  // The refusal of a call that lacks a permission, or none.
  std::optional<Result> permGate(std::string_view tool);

  // --- the permission guide and the settings panes (guide.cpp) -------------------------------

  // Starts the guide task unless the service is closed or a guide is open; without `force`,
  // also not within GuideEvery of the last start.
  void startGuide(bool force);
  // Ends the guide of this stop channel when it is still the current one; true when it was.
  bool endGuide(const std::shared_ptr<guideChannel>& stop);
  // Waits until Screen Recording is no longer denied; false at the deadline, when computer
  // control is off or the service closed, or at once when another task already waits.
  bool waitScreen(base::TimePoint deadline);
  // Reads and clears the mark a guide leaves when it started with a permission missing.
  bool takeArmed();
  // Guide tasks running.
  int Guides() const;
  // The window's permission buttons: the pane of `kind` ("ax", "screen", or the first missing
  // permission for any other kind), then a guide unless that permission is already there.
  void OpenGuide();
  void OpenGuideFor(std::string_view kind);
  // The window's reset buttons: clears a stuck permission entry of "ax" or "screen". The
  // errors are the fixed kinds below, "failed" wrapping the reset's own error.
  base::Status ResetPerm(std::string_view kind);

  // --- the engine (service.cpp) --------------------------------------------------------------

  // The extra environment of every engine process and subcommand: AGENT_DESKTOP_HOME (the
  // absolute path of engine-state in the app folder, when there is one), then Config::Env.
  std::vector<std::string> engineEnv() const;
  // The engine executable, looked for once and then remembered; errNoEngine without Locate.
  base::Result<std::string> enginePath();
  // Ends the sessions an earlier run of the program left open. Runs once per process; callers
  // that come while it runs wait for it, so no session is opened before the sweep is done.
  void EndStaleSessions();
  // Stops the engine (kills it, with `kill`), then ends its session, once per engine.
  void retire(const enginePtr& e, bool kill);
  // Forgets the engine when it is the current one and kills it.
  void drop(const enginePtr& e);
  void setFailed(bool failed);

  // The background engine to use (started when needed), or the refusal.
  orRefusal<enginePtr> engine();
  // The companion engine for real input of `e`, or the refusal.
  orRefusal<enginePtr> physicalEngine(const enginePtr& e);
  Result engineErr(const enginePtr& e, const base::Error& err);
  Result physicalErr(const enginePtr& e, const enginePtr& p, const base::Error& err);
  Result engineFailure(std::string_view tool, const std::vector<contentItem>& items, bool isError);
  Result finish(const enginePtr& e, std::string_view tool, const request& req,
                const std::vector<contentItem>& items, bool isError, bool promptTarget);

  // --- real input, paste and the foreground fallbacks (input.cpp) ----------------------------

  // The engine call of real input, with the own-input window recorded around it.
  base::Result<toolResult> sendReal(const enginePtr& p, std::string_view tool,
                                    std::string_view body, base::Duration limit);
  // The time of the last human key or click, and whether it counts as own input.
  base::Result<std::pair<base::TimePoint, bool>> lastInput();
  // Waits for a pause in the person's input; the refusal when none comes.
  std::optional<Result> waitHuman();
  // The key gate: the refusal of real keys, or none. Fills `h` once the human guard passed;
  // the caller runs its done() when the call ends, whatever the gate answered.
  std::optional<Result> keyGate(const enginePtr& e, const enginePtr& p, const request& req,
                                base::Duration limit, std::optional<held>& h);
  // Brings the target app to the front for real keys: the refusal, or none.
  std::optional<Result> bringFront(const enginePtr& e, const enginePtr& focus, const request& req,
                                   const std::string& app, held& h, base::Duration limit);
  // The windows of an app (all windows when `app` is empty) as the engine lists them.
  orRefusal<std::vector<winInfo>> windowsOf(const enginePtr& e, std::string_view app,
                                            base::Duration limit);
  // A focus or launch call through the engine that takes the input; never moves the own-input
  // window.
  orRefusal<toolResult> focusCall(const enginePtr& e, const enginePtr& input, std::string_view tool,
                                  std::string_view body, base::Duration limit);
  // The pointer gate for a request with screen points: the refusal, or none.
  std::optional<Result> pointerGate(const enginePtr& e, const enginePtr& input, const request& req,
                                    base::Duration limit);
  Result paste(const enginePtr& e, const request& req, base::Duration limit);
  Result fallback(const enginePtr& e, std::string_view tool, const request& req,
                  base::Duration limit, bool promptTarget);
  Result focusFallback(const enginePtr& e, std::string_view tool, const request& req,
                       base::Duration limit, bool promptTarget);

 private:
  struct callState;
  Result callSteps(const base::Context& ctx, std::string_view tool, std::string_view args,
                   callState& st);
  Result run(std::string_view tool, request& req, const toolSpec& row);
  // Stops the call with an answer, or continues with the prompt target flag.
  orRefusal<bool> preflight(const enginePtr& e, std::string_view app, base::Duration limit);
  Result record(const base::Context& ctx, const request& req);
  void screenNeeded();
  void guide(const std::shared_ptr<guideChannel>& stop);
  void openPane(const std::string& anchor);
  bool acquire();
  void release();
  // The typing route of the paste: true when it answered the call (in `answer`).
  bool pasteType(const enginePtr& e, const request& req, const std::string& text,
                 base::Duration limit, Result& answer);
  desktop::State stateLocked() const;
  bool darwin() const { return c.GOOS == "darwin"; }
  base::Clock& clock() const { return *c.Clock; }
  cliResult cli(base::Duration limit, const std::string& path, const std::vector<std::string>& env,
                const std::vector<std::string>& args) const;

  Config c;

  mutable std::mutex mu;
  desktop::Consent consent;                      // guarded by mu
  std::map<std::string, std::string> grants;     // guarded by mu
  std::string perm = "unknown";                  // guarded by mu
  std::string screen = "unknown";                // guarded by mu
  bool failed = false;                           // guarded by mu
  std::string path;                              // guarded by mu
  enginePtr eng;                                 // guarded by mu
  uint64_t gen = 0;                              // guarded by mu
  bool guideOpen = false;                        // guarded by mu
  std::shared_ptr<guideChannel> guideStop;       // guarded by mu
  int guides = 0;                                // guarded by mu
  std::optional<base::TimePoint> lastGuide;      // guarded by mu
  bool screenWait = false;                       // guarded by mu
  bool connectArmed = false;                     // guarded by mu
  std::optional<base::TimePoint> lastScreenAsk;  // guarded by mu
  int pending = 0;                               // guarded by mu
  bool closed = false;                           // guarded by mu

  turnGate turn;

  std::mutex sendMu;
  std::optional<desktop::State> sent;  // guarded by sendMu

  std::mutex ownMu;
  std::optional<base::TimePoint> ownFrom;  // guarded by ownMu
  std::optional<base::TimePoint> ownTo;    // guarded by ownMu

  std::mutex locateMu;
  std::once_flag staleOnce;

  // Ended when the service closes or dies: wakes the guide and the wait for Screen Recording.
  base::Context life;
  base::CancelFunc endLife;

  // Tasks of Snap and the guide. Declared last, so it is destroyed (waiting for them) first.
  base::TaskGroup tasks_;
};

// Makes the service: the defaults applied, the consent and grants read from Config::Dir, both
// permissions "unknown". Starts nothing.
std::shared_ptr<Service> New(Config config);

// A text cut to at most `max` bytes, the cut moved back to the start of a UTF-8 character.
std::string cutText(std::string_view s, size_t max);

}  // namespace pelmora::desktop
