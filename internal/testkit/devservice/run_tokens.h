#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testkit/devservice/devservice.h"

namespace pelmora::testkit::devservice_detail {

// The service's side of chat runs: run tokens asked for and handed out, runs ended, chats
// deleted, and the scripted answers. Thread-compatible: the service guards it with its lock.
class RunBook {
 public:
  // One answer to send, now or `delay` later.
  struct Answer {
    std::string text;
    Duration delay{};
  };
  // What one `run_token` makes the service do.
  struct Outcome {
    std::vector<Answer> answers;
    std::string note;  // for the log line; never the token
  };

  // Handles one `run_token` that arrived on connection `conn`; `mcp` is the tool endpoint a
  // grant names, `memo` the standing note it carries. Without `answer` (the service is
  // stalled) it is only recorded.
  Outcome Token(size_t conn, std::string_view message, std::string_view mcp, std::string_view memo,
                bool answer);
  // Records a `run_end` and a `chat_del`; each answers its note for the log line.
  std::string End(size_t conn, std::string_view message);
  std::string Del(size_t conn, std::string_view message);
  void Script(RunTokenScript script) { scripts_.push_back(std::move(script)); }

  const std::vector<DevRunToken>& Tokens() const { return tokens_; }
  const std::vector<DevRunEnd>& Ends() const { return ends_; }
  const std::vector<DevChatDel>& Dels() const { return dels_; }

 private:
  std::deque<RunTokenScript> scripts_;
  std::vector<DevRunToken> tokens_;
  std::vector<DevRunEnd> ends_;
  std::vector<DevChatDel> dels_;
};

}  // namespace pelmora::testkit::devservice_detail
