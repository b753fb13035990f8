#pragma once

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

// The app log `update.log`: one line per message, "<local RFC 3339 time> <message>", the
// newest 500 lines, always replaced whole (mode 0644) through `update.log.<pid>.tmp`.
namespace pelmora::state {

// Appends one line to `update.log` in the folder (created with mode 0755 when missing).
// Trailing line breaks of the message are cut and every other line break (LF, CRLF or CR) is
// written as " / ". A log that cannot be read counts as empty. Every append in the process is
// serialised by one process-wide mutex; two processes appending at once may lose a line, never
// half a file.
[[nodiscard]] base::Status AppendLog(const std::string& folder, std::string_view message);
// The same with a given time, for tests.
[[nodiscard]] base::Status AppendLogAtForTesting(const std::string& folder,
                                                 std::string_view message,
                                                 std::chrono::system_clock::time_point now);

// The guard every log writer of the process shares (held in the dependency record): writers
// take logMu shared, the removal of the app folder takes it alone and sets `gone`, which
// silences the log for the rest of the process.
//
// THREAD-SAFETY: every member may be called from any thread. Lock order: logMu, then the
// process-wide append mutex.
class LogGuard {
 public:
  // remove_retry_wait: the pause after a failed removal attempt; zero means 20 ms.
  explicit LogGuard(base::Duration remove_retry_wait = {});

  // One line in the app log of `dir`, unless the app folder is being removed. A line the log
  // cannot take (a full disk, say) goes to standard error, with the reason.
  void log(const std::string& dir, std::string_view message);

  // Silences the log for good (after waiting for lines being written), then removes the folder
  // with everything in it: up to 10 attempts, each failure followed by a pause. Answers the last
  // failure. Refuses, removing nothing and leaving the log on, a path that is empty, relative or
  // the root folder.
  [[nodiscard]] base::Status removeDataDir(const std::string& folder);

  // True once removeDataDir has started.
  bool Gone() const { return gone_.load(); }

 private:
  std::shared_mutex logMu_;
  std::atomic<bool> gone_{false};
  base::Duration retryWait_;
};

}  // namespace pelmora::state
