#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/agent/checker.h"
#include "internal/agent/models.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/latch.h"
#include "internal/base/task_group.h"
#include "internal/base/timer.h"
#include "internal/link/server_msg.h"

// The engine-update coordinator: runs the engines' own update commands without disturbing chat
// runs and logins of the same engine, limits how often an engine is updated, remembers failures
// for the window and answers the service's `app_action` messages.
namespace pelmora::cmd {

// Where an update request comes from.
inline constexpr std::string_view kFromServer = "server";
inline constexpr std::string_view kFromButton = "button";

// The answer to an app action or an update request. All but `ok` are left out when empty or
// false.
struct appActionReply {
  bool ok = false;
  std::string state;
  std::vector<agent::Row> rows;
  std::string version;
  std::string error;
  std::string command;  // the manual update command
  std::string updateError;
  bool signingIn = false;

  bool operator==(const appActionReply&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("ok", &appActionReply::ok),
      base::json::F("state", &appActionReply::state, base::json::kOmitEmpty),
      base::json::F("rows", &appActionReply::rows, base::json::kOmitEmpty),
      base::json::F("version", &appActionReply::version, base::json::kOmitEmpty),
      base::json::F("error", &appActionReply::error, base::json::kOmitEmpty),
      base::json::F("command", &appActionReply::command, base::json::kOmitEmpty),
      base::json::F("updateError", &appActionReply::updateError, base::json::kOmitEmpty),
      base::json::F("signingIn", &appActionReply::signingIn, base::json::kOmitEmpty));
};

// The reply as the JSON object that follows `t` and `id` in `app_action_result`.
std::string appActionJSON(const appActionReply& reply);

// What the coordinator needs of the chat side. The chat side implements it; tests use fakes.
// The coordinator calls rowsOf, engineBusy and findEngine while holding its own mutex (so the
// chat side must never call into the coordinator while holding a lock those take); every other
// call is made without it.
class updateHost {
 public:
  virtual ~updateHost() = default;
  // The engine's rows as the chat side holds them.
  virtual std::vector<agent::Row> rowsOf(std::string_view engine) = 0;
  // Whether the chat manager has a run of the engine.
  virtual bool engineBusy(std::string_view engine) = 0;
  // Whether the engine's executable is found.
  virtual bool findEngine(std::string_view engine) = 0;
  // Makes sure the engine folders exist.
  virtual base::Status ensureDirs() = 0;
  // The engine's own update command (the checker's Update).
  virtual agent::UpdateResult updateEngine(const base::Context& ctx, std::string_view engine) = 0;
  // Measures the engine and takes the result over when it is still current.
  virtual void measureEngine(const base::Context& ctx, std::string_view engine) = 0;
  // Measures the engine again and reports it to the window and the service.
  virtual void measureOne(const base::Context& ctx, std::string_view engine) = 0;
  // Measures every engine again (forced).
  virtual void enginesForced() = 0;
  // The `engines` event for the window.
  virtual void emitEngines() = 0;
  // `engines_state` for the service.
  virtual void sendEngines() = 0;
  // One line of the app log.
  virtual void log(std::string_view line) = 0;
  // Sends `app_action_result` with the id and the reply's members (within the link's limit).
  virtual base::Status sendAppActionResult(std::string_view id, std::string_view answer) = 0;
};

// The coordinator's durations and clock; zero or null means the default.
struct updateSettings {
  base::Duration queueMax{};     // how long an update may wait for the runs of its engine: 600 s
  base::Duration holdMax{};      // how long a starting run waits for a running update: 300 s
  base::Duration killMax{};      // the wait for logins only, and after cancelling an update: 10 s
  base::Duration window{};       // the period of the rate limit: 3600 s
  base::Duration failKeep{};     // how long a failure is remembered: 3600 s
  base::Duration stopWait{};     // how long stop waits for running updates: 5 s
  base::Clock* clock = nullptr;  // the time, timers and waits; null: the real clock
};

// One update of one engine, queued or running.
struct engineUpdate {
  std::string engine;
  std::string version;  // the install row's version when the update was accepted
  bool running = false;
  base::Timer timer;  // the queue timer while queued
  base::CancelFunc kill;
  bool late = false;  // a starting run waited holdMax and cancelled the update
  // Closed when the update command has returned.
  base::Context gone;
  base::CancelFunc closeGone;
  // Closed when the update is finished and reply is set.
  base::Latch done;
  appActionReply reply;
  uint64_t gen = 0;  // tells a stale queue timer from the current one
};

// A remembered failure.
struct updateFail {
  std::string why;  // `timeout`, `failed` or `rate_limited`
  std::string version;
  base::TimePoint at;
};

// One login in progress.
struct engineLogin {
  base::CancelFunc cancel;
};

// What the window shows of the updates.
struct updatesView {
  std::vector<std::string> updating;                // in EngineIDs order
  std::map<std::string, std::string> updateFailed;  // engine id to its manual update command
};

// A login the coordinator allowed (ok) with its context and the end function to call once
// the login has returned.
struct loginTicket {
  bool ok = false;
  base::Context ctx;
  std::function<void()> end;
};

// THREAD SAFETY: every method may be called from any task. One mutex guards the record; it is
// taken before the chat side's and the chat manager's, and never held while waiting, measuring,
// emitting, sending or logging. The host must outlive the coordinator; destroying the
// coordinator cancels its context and waits for its tasks.
class engineUpdates {
 public:
  // appCtx: the app context (the coordinator's and the logins' contexts derive from it).
  engineUpdates(updateHost& c, const base::Context& appCtx, updateSettings settings = {});
  ~engineUpdates();
  engineUpdates(const engineUpdates&) = delete;
  engineUpdates& operator=(const engineUpdates&) = delete;

  // An update of the engine asked for by the service or the update button (source kFromServer
  // or kFromButton). Answers at once when refused or queued, else when the update is finished.
  appActionReply request(std::string_view engine, std::string_view source);
  // Called before a run of the engine starts; waits while an update of the engine runs. Empty
  // lets the run proceed, `internal` ends it.
  std::string hold(std::string_view engine, const base::Latch& stop);
  // A run of the engine has ended.
  void runEnded(std::string_view engine);
  // Registers a login of the engine; refused (ok false) while an update of it is queued or
  // running.
  loginTicket loginStart(std::string_view engine);
  uint64_t swapOf(std::string_view engine);
  bool updating(std::string_view engine);
  std::vector<std::string> running();
  bool active();
  updatesView view();
  // The engine measured again, with its update state.
  appActionReply status(std::string_view engine);
  // Accepts and starts nothing from now on; drops queued updates and answers the running ones.
  std::vector<std::shared_ptr<engineUpdate>> close();
  // close, cancel every running update and wait for them, at most stopWait.
  void stop();
  // One `app_action` of the service (on a task of its own).
  void appAction(const link::ServerMsg& msg);

 private:
  struct guard;
  struct accepted_t {
    std::shared_ptr<engineUpdate> u;  // null: refused (reply holds why)
    bool queued = false;
    appActionReply reply;
  };

  accepted_t accept(const std::string& engine, std::string_view source);
  void startLocked(const std::shared_ptr<engineUpdate>& u);
  void startWaiting(const std::string& engine);
  void armQueueLocked(const std::shared_ptr<engineUpdate>& u, base::Duration d);
  void queueOver(const std::shared_ptr<engineUpdate>& u, uint64_t gen);
  void run(const std::shared_ptr<engineUpdate>& u, const base::Context& uctx,
           base::CancelFunc release);
  appActionReply updateReply(const std::string& engine, const base::Status& err, bool late);
  void finish(const std::shared_ptr<engineUpdate>& u, appActionReply reply);
  void setFail(const std::string& engine, std::string why, std::string version);
  std::optional<updateFail> failOf(const std::string& engine);
  std::string versionOf(std::string_view engine);

  updateHost& c;
  base::Context appCtx;
  base::Context ctx;
  base::CancelFunc cancel;
  base::Clock& now;
  base::Duration queueMax, holdMax, killMax, window, failKeep, stopWait;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<engineUpdate>, std::less<>> on;
  std::map<std::string, std::vector<base::TimePoint>, std::less<>> accepted;
  std::map<std::string, updateFail, std::less<>> failed;
  std::map<std::string, std::vector<std::shared_ptr<engineLogin>>, std::less<>> logins;
  std::map<std::string, uint64_t, std::less<>> swaps;
  bool stopped = false;
  uint64_t gens = 0;

  std::shared_ptr<guard> alive;  // lets timer callbacks reach the coordinator while it lives
  base::TaskGroup tasks;         // declared last: destroyed (joined) first
};

}  // namespace pelmora::cmd
