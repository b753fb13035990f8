#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/testkit/devservice/devservice.h"

namespace pelmora::testkit::devservice_detail {

// The service's side of chat uploads: the items of every chat by index, what went wrong on the
// way, and the scripted answers. Thread-compatible: the service guards it with its lock.
class ChatBook {
 public:
  // What one `chat_put` makes the service do.
  struct Outcome {
    std::optional<std::string> answer;  // the `chat_put_ack` to send, if any
    bool drop = false;                  // end the connection instead
    std::string note;                   // for the log line, e.g. "ok, have 100"
  };

  // Handles one `chat_put` that arrived on connection `conn`.
  Outcome Put(size_t conn, std::string_view message);
  void Script(ChatPutScript script) { scripts_.push_back(std::move(script)); }

  std::optional<DevChat> Find(std::string_view id) const;
  const std::vector<ChatPutConflict>& Conflicts() const { return conflicts_; }
  const std::vector<ChatPutResend>& Resends() const { return resends_; }

 private:
  // Stores the items from index `from` on (from <= the items held).
  void store(const std::string& chat, size_t from, std::vector<std::string> items);

  std::map<std::string, DevChat, std::less<>> chats_;
  // Per connection and chat: the count of items acknowledged with ok on that connection.
  std::map<std::pair<size_t, std::string>, size_t> acked_;
  std::deque<ChatPutScript> scripts_;
  std::vector<ChatPutConflict> conflicts_;
  std::vector<ChatPutResend> resends_;
};

}  // namespace pelmora::testkit::devservice_detail
