#pragma once

#include <atomic>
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

#include "cmd/pelmora-app/chat/engine_updates.h"
#include "internal/agent/checker.h"
#include "internal/agent/models.h"
#include "internal/agent/paths.h"
#include "internal/agent/runner.h"
#include "internal/appchat/manager.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timer.h"
#include "internal/link/records.h"
#include "internal/link/server_msg.h"

namespace pelmora::cmd {

class app;
struct deps;

// What the window's engine panel shows: the held measurements, the log-in commands and what is
// going on (measuring, log-ins, updates).
struct enginesInfo {
  std::vector<std::string> Engines;
  std::vector<agent::Row> Rows;
  std::map<std::string, agent::EngineInfo> Models;
  std::map<std::string, std::string> Login;
  std::vector<std::string> LoggingIn;
  bool Checking = false;
  bool Checked = false;
  std::vector<std::string> Updating;
  std::map<std::string, std::string> UpdateFailed;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("engines", &enginesInfo::Engines, base::json::kEmptyAsList),
      base::json::F("rows", &enginesInfo::Rows, base::json::kEmptyAsList),
      base::json::F("models", &enginesInfo::Models, base::json::kEmptyAsList),
      base::json::F("login", &enginesInfo::Login, base::json::kEmptyAsList),
      base::json::F("loggingIn", &enginesInfo::LoggingIn, base::json::kEmptyAsList),
      base::json::F("checking", &enginesInfo::Checking),
      base::json::F("checked", &enginesInfo::Checked),
      base::json::F("updating", &enginesInfo::Updating, base::json::kEmptyAsList),
      base::json::F("updateFailed", &enginesInfo::UpdateFailed, base::json::kEmptyAsList));
};

// How long the chat side waits; zero means the default.
struct chatPace {
  base::Duration fresh{};      // a full measure is not repeated within this: 60 s
  base::Duration measure{};    // the limit of one engine's measurement: 120 s
  base::Duration emitLater{};  // a fix's `engines` event follows after: 200 ms
  base::Duration runsWait{};   // shutdown waits this long for the chat runs: 12 s
  // then this long for the answers to the last uploads, while the link is still up: 3 s
  base::Duration uploadsWait{};
};

// The chat side: the glue between the service link, the window, the chat manager and the
// engine layer. It measures the engines and reports them to the window (`engines` events) and
// to the service (`engines_state`), takes the chat panel's prompts, and owns the engine-update
// coordinator. One per running application, built by newApp and kept for the app's life.
//
// THREAD SAFETY: every operation may be called from any task. Lock order: the coordinator's
// mutex, then `mu`, then the chat manager's; `emitMu` and `sendMu` come before all three. None
// is held while measuring, emitting, sending or waiting.
class chatSide final : public updateHost {
 public:
  chatSide() = default;
  ~chatSide() override;
  chatSide(const chatSide&) = delete;
  chatSide& operator=(const chatSide&) = delete;

  app* a = nullptr;  // the app record owns the chat side and outlives it
  std::shared_ptr<appchat::Manager> m;
  std::shared_ptr<agent::Runner> runner;
  std::shared_ptr<agent::Checker> check;
  agent::Paths paths;
  std::unique_ptr<engineUpdates> updates;
  chatPace pace;
  base::Clock* clock = &base::RealClock();  // the age of the last full measure, fix timers
  // One engine's measurement; the checker's MeasureEngine unless a test replaces it.
  std::function<agent::Measured(const base::Context&, std::string_view engine)> measure;

  // --- measuring and reports ---
  // Starts a full measure when one is due (or forced) and answers the state at once.
  enginesInfo engines(bool force);
  // One full measure, pass after pass while more are asked for.
  void measureAll();
  // Measures one engine and takes the result over when it is still the newest and did not
  // overlap an update of the engine.
  void measureEngine(const base::Context& ctx, std::string_view engine) override;
  // Re-measures one engine and reports, in the caller's task.
  void measureOne(const base::Context& ctx, std::string_view engine) override;
  // The checker saw a log-in of the engine succeed.
  void loginSeen(const std::string& engine);
  // A copy of the engine's held rows.
  std::vector<agent::Row> rowsOf(std::string_view engine) override;
  // Sends `engines_state` once a full measure has finished.
  void sendEngines() override;
  // The link answered `ready` (after the chat manager has seen it).
  void serverReady();
  // One event to the window, when there is one; `json` is the event's value as JSON text.
  void emit(std::string_view name, std::string_view json);
  void emitEngines() override;
  enginesInfo info();

  // --- the service's chat panel, fixes, runs ending and shutdown ---
  void panelSend(const link::ServerMsg& msg);
  void panelStop(const link::ServerMsg& msg);
  // A readiness button: "bad action", "busy", or none (the work goes on in a task).
  base::Status fix(std::string_view action);
  // The chat manager's run-end hook.
  void ended(const appchat::End& e);
  // A chat run, an engine update or an engine log-in is going on.
  bool busy();
  // Closes the coordinator and the chat manager without waiting, then sweeps the prompt
  // files; the window's quit hook.
  void quitCleanup();
  // Stops log-ins, updates and runs (waiting a bounded time), lets the last uploads reach the
  // service (the link is ended only after this) and sweeps; once.
  void shutdown();
  // --- what the coordinator asks of the chat side ---
  bool engineBusy(std::string_view engine) override;
  bool findEngine(std::string_view engine) override;
  base::Status ensureDirs() override;
  agent::UpdateResult updateEngine(const base::Context& ctx, std::string_view engine) override;
  void enginesForced() override;
  void log(std::string_view line) override;
  base::Status sendAppActionResult(std::string_view id, std::string_view answer) override;

  // The end-of-run notice of a finished run; nothing until the notices are built.
  std::function<void(const std::string& chatId, const std::string& kind, const std::string& source,
                     const std::string& title)>
      runEndNotice;

 private:
  friend std::shared_ptr<chatSide> newChatSide(app& a);
  // Builds the chat side and fills the app record's parts with it.
  void wireChat(app& a);
  void go(std::function<void()> fn);
  base::Duration paceOf(base::Duration set, base::Duration def) const;

  std::mutex mu;  // guards everything below up to rowsSeq
  std::map<std::string, std::vector<agent::Row>> rows;
  std::map<std::string, agent::EngineInfo> models;
  std::optional<base::TimePoint> at;  // the end of the last full measure
  int measuring = 0;
  bool full = false;
  bool again = false;
  uint64_t measureSeq = 0;
  std::map<std::string, uint64_t> rowsSeq;

  std::once_flag stopOnce;
  std::mutex emitMu;
  std::mutex sendMu;
  std::mutex timersMu;
  std::vector<base::Timer> timers;  // the fixes' delayed `engines` events
};

// Builds the chat side of the app record: the engine layer, the coordinator and the chat
// manager.
std::shared_ptr<chatSide> newChatSide(app& a);
// Builds the chat side and fills the app record's parts with it.
void wireChat(app& a);

// The verdict the service gets for an engine's rows: ready, missing, logged_out or unknown.
std::string engineVerdict(const std::vector<agent::Row>& rows, std::string_view engine);

// Engine id to the service's model list: each engine's models with the window's pick marked.
std::map<std::string, std::vector<link::EngineModel>> engineModels(
    const std::map<std::string, agent::EngineInfo>& lists,
    const std::map<std::string, std::string>& picks);

// The per-run prompt files of the app folder swept away; a failure is logged.
void sweepRunPrompts(deps& d);

// The value's JSON text. Every value the chat side writes can be written, so the text is
// never empty.
template <class T>
std::string jsonText(const T& value) {
  return base::json::Encode(value);
}

}  // namespace pelmora::cmd
