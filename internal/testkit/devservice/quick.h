#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testkit/devservice/devservice.h"

namespace pelmora::testkit::devservice_detail {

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

 private:
  struct Chat {
    std::string id, title, reply;
    std::vector<std::string> items;  // JSON text of each
    bool running = false;
    uint64_t run = 0;  // the chat's latest run
    bool end_error = false;
    std::string end_code;
  };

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
};

}  // namespace pelmora::testkit::devservice_detail
