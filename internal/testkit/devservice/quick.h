#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/testkit/devservice/devservice.h"

namespace pelmora::testkit::devservice_detail {

// {"t":"quick","msg":{"t":kind,...}}, the inner members after `t` written by `body`.
template <class F>
std::string WrapQuick(std::string_view kind, F&& body) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("t");
  w.String("quick");
  w.Key("msg");
  w.BeginObject();
  w.Key("t");
  w.String(kind);
  body(w);
  w.EndObject();
  w.EndObject();
  return out;
}

// The text member `name` of an object, "" when absent or not text.
std::string TextOf(const base::json::Value& v, std::string_view name);

// The service's side of the quick-automation relay: the page's messages inside `quick`, the
// service's chats and their runs, and the person's quick settings. Thread-compatible: the
// service guards it with its lock.
class QuickBook {
 public:
  struct Config {
    std::string memo;   // the standing note at the start
    Duration delay{};   // how long after its `chat_send` a run ends
    bool hold = false;  // runs wait for Finish
  };
  // A run that ends later: Later() with these, `delay` from now.
  struct Later {
    std::string chat_id;
    uint64_t run = 0;
    Duration delay{};
  };
  // What one `quick` makes the service do.
  struct Outcome {
    std::vector<std::string> answers;  // for the connection that sent it, in order
    std::vector<std::string> top;      // top-level messages for that connection, after them
    std::optional<Later> later;
    std::string note;  // for the log line
  };

  explicit QuickBook(Config config) : config_(std::move(config)) {}

  // The service's own address (`http://127.0.0.1:<port>`): file grants point there.
  void SetBase(std::string base) { base_ = std::move(base); }

  // Handles one `quick` message (its whole text).
  Outcome Handle(std::string_view message);
  // Ends the chat's run as its script said, when `run` is still the chat's run and going.
  // Answers the messages to send, nothing when there is nothing to end.
  std::optional<std::vector<std::string>> EndLater(std::string_view chat_id, uint64_t run);
  // Ends the chat's going run now, with `done` or with an `error` of this code.
  std::optional<std::vector<std::string>> Finish(std::string_view chat_id, bool error,
                                                 std::string_view code);
  void Script(QuickRunScript script) { scripts_.push_back(std::move(script)); }

  // {"t":"quick_settings","rev":rev,"settings":{"notify":{"done":done}}}, no `settings`
  // without `done`.
  static std::string TopSettings(int64_t rev, std::optional<bool> done);

  // PUT /dev/upload/<fileId> with `Authorization: Bearer <ticket>`: the HTTP status (200 taken,
  // 403 wrong ticket, 404 unknown file, 409 already uploaded) and a line for the log.
  std::pair<int, std::string> Upload(std::string_view file_id, std::string_view authorization,
                                     size_t size);
  // POST /dev/invite_use: a device joined with the invite; false when it is not open.
  bool UseInvite(std::string_view code);

 private:
  struct Chat {
    std::string id, title, reply;
    std::vector<std::string> items;  // JSON text of each
    bool running = false;
    uint64_t run = 0;  // the chat's latest run
    bool end_error = false;
    std::string end_code;
  };

  struct Routine {
    std::string id, name, text;
    std::string target;  // JSON text of the routine's device, empty when none
  };
  struct Invite {
    std::string code, status;  // open, used, revoked
    int64_t expires_at = 0;    // milliseconds since 1970
  };
  struct Grant {
    std::string ticket;
    size_t size = 0;
    bool uploaded = false;
  };

  // The window's other screens (quick_screens.cpp): one answer for the page each.
  std::string routines(std::string_view kind, const base::json::Value& msg,
                       std::string_view req_id);
  std::string account(std::string_view req_id) const;
  std::string referral(const base::json::Value& msg, std::string_view req_id);
  std::string invite(std::string_view kind, const base::json::Value& msg, std::string_view req_id);
  std::string fileGrant(const base::json::Value& msg, std::string_view req_id);
  std::string convert(const base::json::Value& msg, std::string_view req_id) const;

  Chat* find(std::string_view id);
  std::vector<std::string> end(Chat& chat, bool error, std::string_view code);
  std::string state(std::string_view chat_id) const;
  std::string settings(std::string_view req_id, bool memo) const;

  Config config_;
  std::deque<QuickRunScript> scripts_;
  std::vector<Chat> chats_;  // in order of their first message
  uint64_t runs_ = 0;
  int64_t rev_ = 1;
  int64_t memo_rev_ = 1;
  bool notify_done_ = true;
  std::string base_;
  std::vector<Routine> routines_;
  uint64_t routine_seq_ = 0;
  bool send_preview_ = false;
  std::string referral_;  // the code applied, empty until one is
  std::vector<Invite> invites_;
  uint64_t invite_seq_ = 0;
  std::map<std::string, Grant, std::less<>> grants_;
  uint64_t file_seq_ = 0;
  uint64_t sends_ = 0;  // prompts sent, for the usage figures
};

}  // namespace pelmora::testkit::devservice_detail
