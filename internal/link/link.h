#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/link/records.h"

namespace pelmora::link {

// The chat manager's view of the service link. Each operation writes one message and answers an
// error when it was not written (no connection, a failed or late write); nothing is queued or
// retried. Thread-safe: called from any task, never while the caller holds its own lock.
class Link {
 public:
  virtual ~Link() = default;

  // `run_token`: the run, the ids of all active runs, its chat, files, target and engine.
  virtual base::Status SendRunToken(std::string_view runId, const std::vector<std::string>& active,
                                    std::string_view chatId, const std::vector<RunFile>& files,
                                    const std::optional<RunTarget>& target,
                                    std::string_view engine) = 0;
  // `run_end`: the run and its token counts, when the engine reported any.
  virtual base::Status SendRunEnd(std::string_view runId, const std::optional<RunUsage>& usage) = 0;
  // `chat_put`: one upload, given as its JSON object.
  virtual base::Status SendChatPut(std::string_view upload) = 0;
  // `chat_del`: the chat that was deleted.
  virtual base::Status SendChatDel(std::string_view chatId) = 0;
};

}  // namespace pelmora::link
