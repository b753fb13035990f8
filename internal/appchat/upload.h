#pragma once

#include <condition_variable>
#include <cstddef>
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

#include "internal/appchat/chat.h"
#include "internal/appchat/item.h"
#include "internal/base/json.h"
#include "internal/base/timer.h"
#include "internal/link/link.h"
#include "internal/link/server_msg.h"

// Uploading chats to the service: every item once it can no longer change, in order, one
// request per chat at a time, each `chat_put_ack` telling how many items the service holds.
namespace pelmora::appchat {

// One upload: the members of `chat_put` after `t`, the JSON object Link::SendChatPut takes.
struct Put {
  std::string ReqID;
  std::string ChatID;
  std::string Engine;
  std::string Model;        // left out when empty
  std::string Title;        // only when From is 0; left out when empty
  int64_t From = 0;         // the index of the first item in the chat (the chat's Have)
  std::vector<Item> Items;  // upload copies (Item::forUpload); [] when there are none
  bool Running = false;

  bool operator==(const Put&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("reqId", &Put::ReqID), base::json::F("chatId", &Put::ChatID),
                      base::json::F("engine", &Put::Engine),
                      base::json::F("model", &Put::Model, base::json::kOmitEmpty),
                      base::json::F("title", &Put::Title, base::json::kOmitEmpty),
                      base::json::F("from", &Put::From),
                      base::json::F("items", &Put::Items, base::json::kEmptyAsList),
                      base::json::F("running", &Put::Running));
};

// Limits of one request: items, and UTF-16 units of their upload copies.
inline constexpr int64_t kPutItems = 100;
inline constexpr size_t kPutUnits = 200000;

// The number of leading items that can no longer change: everything before the first tool step
// still running, and before a reply at the end of a chat whose run goes on (its text grows).
size_t settledCount(const std::vector<Item>& items, bool running);

// The upload copies of items[first, end) for one request: at most `limit` items when it is 1 to
// 100 (else 100), stopping before the copy that would take the units past 200,000.
std::vector<Item> batch(const std::vector<Item>& items, size_t first, size_t end, int64_t limit,
                        std::string_view lang);

// What a chat's file holds of the chat as it stands in memory.
struct fileState {
  size_t items = 0;      // the leading items the file holds exactly as they stand
  bool running = false;  // the file was written while a run of the chat was under way
};

// What the uploader needs of the chat manager. Every call is made with the manager's mutex
// held, and none may call back into the uploader.
class UploadHost {
 public:
  virtual ~UploadHost() = default;
  // The chat, loaded and kept in memory so it can be changed in place (the manager unloads it
  // again when it is neither pending, running nor unsaved); nullptr when there is no such chat
  // or the chat list has not been built. Valid while the mutex stays held.
  virtual Chat* keepChat(std::string_view chatId) = 0;
  // Records a change to the chat: its row, its place in the pending set, a save to come.
  virtual void touch(std::string_view chatId) = 0;
  // Whether a run of the chat is under way.
  virtual bool hasRun(std::string_view chatId) = 0;
  // What the chat's file holds; none while the chat has no file yet. Only its items may reach
  // the service, so that it never holds an item the file could lose in a crash, and only its
  // running flag, so that the service never sees a run ended without the items of its end.
  virtual std::optional<fileState> saved(std::string_view chatId) = 0;
  // Takes the chat out of the set of chats with something to upload.
  virtual void leavePending(std::string_view chatId) = 0;
  // Whether the link has reached `ready` and not gone down since.
  virtual bool online() = 0;
};

struct UploadOptions {
  base::Duration AckWait{};                   // the wait for an answer; zero: 30 s
  base::Duration BusyRetry{};                 // the pause after `busy`; zero: 10 s
  std::function<std::string()> Lang;          // `ko` or `en`; empty: `ko`
  std::function<void(std::string_view)> Log;  // one line of the app log; empty: nothing
};

// The chat manager's upload part. The manager owns it beside its mutex and its host; the
// `*Locked` operations are called with that mutex held and tell what to do once it is released,
// the others take it themselves and call the link only after releasing it.
//
// Timers (the answer wait, the busy pause) come from `clock`, reach the uploader through
// `life` (a weak handle to whatever owns the uploader, its mutex and its host: a timer that
// fires after that is gone does nothing), take the mutex and act only when the request or
// pause they were set for is still the current one.
//
// THREAD SAFETY: all state is guarded by the manager's mutex. Several tasks may pump one chat
// at once: the request in flight is recorded under the mutex before it is sent, so only one is
// ever outstanding, and an answer that arrives before SendChatPut returns is handled as usual.
class Uploader {
 public:
  Uploader(std::mutex& mu, UploadHost& host, link::Link& link, base::Clock& clock,
           std::weak_ptr<void> life, UploadOptions options = {});
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // --- without the mutex ----------------------------------------------------------------------

  // Sends the chat's next request, when there is one.
  void pump(std::string_view chatId);
  // Waits, with the mutex held through `lock`, until no request is in flight or `until` has
  // come; true when none is. A pumped chat's next request is recorded in the same hold of the
  // mutex as the answer that frees it, so no request is found missing between the two.
  bool waitIdle(std::unique_lock<std::mutex>& lock, base::TimePoint until);
  // Sends a request nextPutLocked gave. When the send fails, the request is forgotten (nothing
  // is logged) and the chat's next pump sends its items again.
  void send(const Put& put);
  // A `chat_put_ack`; pumps the chat afterwards when the answer calls for it.
  void putAck(const link::ServerMsg& msg);
  // A `chat_gone`: the service no longer has the chat, which is not uploaded again (its
  // `Stopped` becomes `gone` unless it has a reason already). An id outside the pattern is
  // ignored; so is a chat the host does not find (none is found before the list is built).
  void gone(std::string_view chatId);

  // --- with the mutex held --------------------------------------------------------------------

  // The chat's next request, its answer timer started, or none: while offline or paused, while
  // a request of the chat is in flight or it waits after `busy`, when the chat is gone or has
  // stopped uploading, while it has no file yet, and when the service has every settled item
  // its file holds and the running flag its file holds.
  std::optional<Put> nextPutLocked(std::string_view chatId);
  // The answer's effect; true when the chat is to be pumped once the mutex is released.
  bool putAckLocked(const link::ServerMsg& msg);
  void goneLocked(std::string_view chatId);
  // The link is ready: the pause ends, and every request in flight is forgotten and so is the
  // running flag the service last acknowledged, so the next request starts afresh from the
  // confirmed position and carries the flag again. The manager then pumps every pending chat. The
  // limits learnt from `too_big` and the pauses after `busy` stay.
  void readyLocked();
  // The link is down: every request in flight is forgotten as at `ready`; nothing is pumped.
  void downLocked();
  // A prompt from the service's panel ends the pause.
  void resumeLocked();
  bool pausedLocked() const { return paused_; }
  // The chat was deleted: its state goes, with both of its timers.
  void dropLocked(std::string_view chatId);
  // The manager is shutting down: every timer stops.
  void stopTimersLocked();

 private:
  struct upState {
    std::string inflight;     // the request awaiting its answer; empty when none
    base::Timer timer;        // that request's answer timer
    base::Timer wait;         // the pause after `busy`; armed while the chat waits
    uint64_t waitGen = 0;     // which pause `wait` belongs to
    bool sentRun = false;     // the running flag the service last acknowledged
    bool reqRun = false;      // the running flag of the request in flight
    int64_t reqN = 0;         // the items of the request in flight
    int64_t limit = 0;        // most items per request after `too_big`; 0 until then
    bool overLogged = false;  // an answer held more items than the chat: logged once
  };

  // Called by a request's answer timer.
  void ackTimeout(const std::string& chatId, const std::string& reqId);
  // Called when a pause after `busy` is over.
  void busyOver(const std::string& chatId, uint64_t gen);
  // Forgets the request in flight and stops its timer.
  void clearRequest(upState& st);
  std::string lang() const;
  void log(std::string_view line) const;

  std::mutex& mu_;
  UploadHost& host_;
  link::Link& link_;
  base::Clock& clock_;
  std::weak_ptr<void> life_;
  UploadOptions o_;
  // Guarded by mu_.
  std::map<std::string, upState, std::less<>> up_;
  bool paused_ = false;
  uint64_t nextGen_ = 0;
  std::condition_variable idle_;  // told whenever a request in flight is forgotten
};

}  // namespace pelmora::appchat
