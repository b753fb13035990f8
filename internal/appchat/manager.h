#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/agent/event.h"
#include "internal/agent/runner.h"
#include "internal/appchat/attach.h"
#include "internal/appchat/chat.h"
#include "internal/appchat/item.h"
#include "internal/appchat/reserve.h"
#include "internal/appchat/runner.h"
#include "internal/appchat/store.h"
#include "internal/appchat/upload.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/latch.h"
#include "internal/base/queue.h"
#include "internal/base/task_group.h"
#include "internal/base/timer.h"
#include "internal/link/link.h"
#include "internal/link/records.h"
#include "internal/link/server_msg.h"

// The chat manager: every chat of this computer, the runs of its prompts on the engines and the
// uploads of its chats to the service.
namespace pelmora::appchat {

// The manager's refusals, compared by identity (base::Is); their texts are the codes the panel
// and the window receive.
inline constexpr base::ErrorKind kBusy{"busy"};
inline constexpr base::ErrorKind kTooMany{"too_many"};
inline constexpr base::ErrorKind kTooLong{"too_long"};
inline constexpr base::ErrorKind kBad{"bad"};
inline constexpr base::ErrorKind kMissing{"missing"};
inline constexpr base::ErrorKind kClosed{"closed"};

// The report of a finished run to Options::Ended.
struct End {
  std::string ChatID;
  std::string Engine;
  std::string Code;   // the failure code when the run failed, else empty
  std::string Title;  // the chat's title
  bool Failed = false;
  bool Stopped = false;  // the person stopped the run
  bool operator==(const End&) const = default;
};

// One prompt. The window sets ChatID (empty for a new chat), Engine, Model, Text, Images and
// Target; the panel sets Panel, Lang, Engine, Model, Text and either NewID or ChatID.
struct SendReq {
  std::string ChatID;
  std::string Engine;
  std::string Model;  // a model id or a short Claude name; may be empty
  std::string Text;
  std::vector<Attach> Images;
  std::optional<link::RunTarget> Target;
  std::string NewID;   // the id the service chose for a new chat (not in JSON)
  bool Panel = false;  // from the service's chat panel (not in JSON)
  std::string Lang;    // the panel's language (not in JSON)

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("chatId", &SendReq::ChatID), base::json::F("engine", &SendReq::Engine),
      base::json::F("model", &SendReq::Model), base::json::F("text", &SendReq::Text),
      base::json::F("images", &SendReq::Images, base::json::kOmitEmpty),
      base::json::F("target", &SendReq::Target, base::json::kOmitEmpty));
};

// One opened chat: its row, then its items.
struct View {
  std::string ID;
  std::string Engine;
  std::string Model;
  std::string Title;
  int64_t Updated = 0;
  bool Running = false;
  std::vector<Item> Items;

  bool operator==(const View&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("id", &View::ID), base::json::F("engine", &View::Engine),
      base::json::F("model", &View::Model, base::json::kOmitEmpty),
      base::json::F("title", &View::Title), base::json::F("updated", &View::Updated),
      base::json::F("running", &View::Running),
      base::json::F("items", &View::Items, base::json::kEmptyAsList));
};

// The settings of New. Every field may be left empty or zero, but Link and Runner.
struct Options {
  std::string Dir;                            // the folder of the chat files
  std::shared_ptr<link::Link> Link;           // the service link
  std::shared_ptr<appchat::Runner> Runner;    // the engine layer's run manager
  std::function<std::string()> Lang;          // `ko` or `en`; empty: `ko`
  std::function<void(std::string_view)> Log;  // one line of the app log; empty: nothing
  // An event for the window: its name (`chats`, `chat`) and its value as JSON text. Empty:
  // events are dropped.
  std::function<void(std::string_view name, std::string_view json)> Emit;
  std::function<void(const End&)> Ended;  // a run has ended; empty: nothing is called
  // The time (WallNow) and the timers of the manager; null: the real clock.
  base::Clock* Clock = nullptr;
  // Waits before a run while the engine is being updated, given the engine id and the run's
  // stop signal; a non-empty answer is an error code that ends the run. Empty: no wait.
  std::function<std::string(std::string_view engine, const base::Latch& stop)> Hold;
  base::Duration TokenWait{};   // the wait for the link and the run token; zero: 10 s
  base::Duration AckWait{};     // the wait for an upload's answer; zero: 30 s
  base::Duration BusyRetry{};   // the pause after an upload answered `busy`; zero: 10 s
  base::Duration FlushEvery{};  // from the first unsaved change to the save; zero: 1 s
  // The record of runs under way, kept beside the chat files so that a run cut short by a crash
  // is closed at the next start and its token given back; empty: no record is kept.
  std::string RunsFile;
  // Room kept on the chat files' disk for the ends of runs: a file of this name, given up when
  // the save of a finished run's end (or of the record after it) finds no room, so that end is
  // kept, and taken again once saves work; empty: no room is kept.
  std::string Reserve;
  uint64_t ReserveSize = 0;  // bytes; zero: 1 MiB
};

class Manager;

// A new manager with the defaults filled in, its own cancellable context, no runs and no chat
// list (nothing is read from disk yet). The handle it gives is what the chat side keeps; runs,
// timers and the upload part reach the manager through references of their own, so dropping
// the last handle closes the manager, cancels whatever still runs and waits for its run tasks.
// That last handle must not be dropped inside a call the manager makes (a hook, the link, the
// runner), which would wait for itself.
std::shared_ptr<Manager> New(Options options);

// THREAD SAFETY: every operation may be called from any task. One mutex guards the whole state;
// the link, the runner, Emit, Ended and Hold are called only while it is not held (Log may be
// called under it). Callers: the link's reading task (OnServer, Down, panel prompts), the
// window's bridge calls, the chat side, each run's task (which also carries the run's events
// from the runner) and timer callbacks (save, upload answer and retry).
class Manager final : private UploadHost {
  struct key {
    explicit key() = default;
  };

 public:
  Manager(Options options, key);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The chat list, newest first; `Running` set for chats with a run.
  std::vector<Summary> List();
  // The chat with its items; kBad for an id outside the pattern, kMissing when there is no
  // such chat or its file cannot be read. Changes nothing.
  [[nodiscard]] base::Result<View> Open(std::string_view chatId);
  // Deletes the chat and its file and tells the service; kBad, kBusy (the chat has a run) or
  // kMissing.
  [[nodiscard]] base::Status Delete(std::string_view chatId);
  // Whether any run is registered.
  bool Busy();
  // Whether a registered run uses the engine.
  bool EngineBusy(std::string_view engine);
  // Refuses further prompts and stops every run (reason `app_closed`); does not wait. A second
  // call only stops the runner again.
  void Close();
  // Closes, waits at most `wait` for the run tasks, saves every unsaved chat and stops the
  // upload timers. Runs still open when the wait is over are cancelled and closed by the
  // manager itself (`app_closed` unless their engine's final event came, saved, uploaded, their
  // `run_end` sent) before it returns; their tasks may end later, and change nothing then.
  void Shutdown(base::Duration wait);
  // After Shutdown, while the link is still up: waits at most `wait` until no upload awaits its
  // answer (at once while offline), so the last uploads reach the service, then saves what
  // their answers changed.
  void Settle(base::Duration wait);

  // Checks a prompt, adds it to a new or existing chat and starts its run; gives the chat id,
  // or kBad, kTooLong, kClosed, kMissing, kBusy or kTooMany, in which case nothing of the
  // request remains. Never waits for the run.
  [[nodiscard]] base::Result<std::string> Send(SendReq req);
  // Asks the chat's run to stop (the runner is told again 300 ms later); ignored without one.
  void Stop(std::string_view chatId);

  // A message of the service: `ready`, `chat_gone`, `chat_put_ack`, `run_token_ack`; any other
  // kind is ignored.
  void OnServer(const link::ServerMsg& msg);
  // The link went down after a `ready`.
  void Down();

  // Waits (real time) at most `limit` until every run task has ended, its end report and
  // `run_end` sent; true when none is left.
  bool WaitRunsForTesting(base::Duration limit);

 private:
  friend std::shared_ptr<Manager> New(Options options);
  struct run;
  class sink;
  class actions;

  // --- chat list and files (under mu_) ---
  void ensureIndex(actions& after);
  void prune(actions& after);
  void dropLocked(const std::string& id, actions& after);
  std::vector<Summary> summariesLocked() const;
  // The loaded chat, or the chat read from its file into `holder` (not loaded); null when there
  // is none.
  Chat* chatLocked(std::string_view id, std::optional<Chat>& holder);
  void touch(std::string_view id) override;
  // The save timer's call: saves unless the timer was forgotten meanwhile.
  void flush(uint64_t gen);
  // Saves every unsaved chat; answers the chats whose file now holds more of what they may
  // upload, to be pumped once the lock is released.
  [[nodiscard]] std::vector<std::string> flushLocked();
  // Saves one loaded chat (see flushLocked); false when the save failed (logged once). A
  // finished run's end that finds no room, in the chat file or in the record of runs, spends the
  // room kept for it and is tried once more.
  bool saveLocked(const std::string& id, std::vector<std::string>& grew);
  // Gives the room kept for the ends of runs back to the disk; false when none was held.
  bool spendRoomLocked();
  // Takes that room again when it is not held; a failure is logged once until it works.
  void takeRoomLocked();
  // Closes the runs of the record that a crash cut short: each open tool step failed, an
  // `app_closed` error item, saved at once; their `run_end` is owed and goes at `ready`. No end
  // report is made.
  void recoverLocked();
  // Writes the record of runs under way; false when it failed, which is logged once until a
  // write succeeds.
  bool writeRunsLocked();
  // Writes the prompt's chat and the record naming it and its run before the prompt is
  // acknowledged, so a crash from then on cannot lose it; false (logged) when either fails.
  bool keepPromptLocked(const Chat& chat, const std::string& runId);
  // Sends the `run_end` of runs that no longer run and whose token may be out; each one written
  // leaves the record.
  void sendOwedEnds(std::vector<std::pair<std::string, std::optional<link::RunUsage>>> ends);
  void armFlushLocked(base::Duration after);
  void emitChatsLocked(actions& after);
  void emitChatLocked(actions& after, const std::string& chatId, const agent::Event& ev,
                      const std::vector<AttachMeta>& attachments = {});

  // --- the link ---
  void ready(const std::string& bootId);
  void tokenAnswer(const link::ServerMsg& msg);

  // --- runs ---
  void drive(const std::shared_ptr<run>& ru, agent::Spec spec);
  // Waits for the link and the run token; the grant, or nothing once the run has finished.
  std::optional<link::ServerMsg> awaitToken(const std::shared_ptr<run>& ru);
  void fold(const std::shared_ptr<run>& ru, const agent::Event& ev);
  void session(const std::shared_ptr<run>& ru, const std::string& ref);
  void finish(const std::shared_ptr<run>& ru, std::optional<agent::Event> final);
  void taskDone();

  // --- UploadHost (under mu_) ---
  Chat* keepChat(std::string_view chatId) override;
  bool hasRun(std::string_view chatId) override;
  std::optional<fileState> saved(std::string_view chatId) override;
  void leavePending(std::string_view chatId) override;
  bool online() override;

  int64_t nowMs() const;
  std::string lang() const;
  void log(std::string_view line) const;

  const Options o_;
  store st_;
  base::Clock& clock_;
  std::weak_ptr<Manager> self_;  // the manager as its tasks and timers hold it
  mutable std::mutex mu_;
  base::Context ctx_;  // runs go on under it; only Shutdown (or the last handle) cancels it
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;  // the run tasks
  // The upload part: set by New and never replaced; its state is guarded by mu_.
  std::unique_ptr<Uploader> up_;

  // Guarded by mu_.
  std::optional<std::map<std::string, Summary, std::less<>>> index_;  // absent until built
  std::set<std::string, std::less<>> pend_;
  std::map<std::string, Chat, std::less<>> live_;
  // For each loaded chat that has a file: what the file holds of it.
  std::map<std::string, fileState, std::less<>> saved_;
  std::set<std::string, std::less<>> dirty_;
  std::set<std::string, std::less<>> badSave_;
  base::Timer flushT_;
  uint64_t flushGen_ = 0;  // which save timer is the current one
  std::map<std::string, std::shared_ptr<run>, std::less<>> runs_;   // by chat id
  std::map<std::string, std::shared_ptr<run>, std::less<>> byRun_;  // by run id
  bool online_ = false;
  bool closed_ = false;
  bool shut_ = false;
  std::string boot_;
  std::set<std::string, std::less<>> delLeft_;
  // The record of runs under way (Options::RunsFile), as last written or meant: the chats whose
  // run is under way, and the runs whose `run_end` may be owed.
  std::set<std::string, std::less<>> running_;
  struct owedEnd {
    std::optional<link::RunUsage> usage;  // none for a run a crash cut short
    bool sending = false;                 // being written: nobody else sends it meanwhile
  };
  std::map<std::string, owedEnd, std::less<>> owed_;
  bool runsBad_ = false;  // the record's last write failed and was logged
  reserve room_;          // the room kept for the ends of runs (Options::Reserve)
  bool roomBad_ = false;  // taking it failed and was logged
  size_t runTasks_ = 0;   // run tasks not yet finished, counted from the acceptance of a prompt
  std::condition_variable tasksCv_;
};

}  // namespace pelmora::appchat
