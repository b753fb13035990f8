#pragma once

#include <chrono>
#include <string>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json.h"

// The call log `desktop-calls.log` in the app folder: one line per tool call, the newest 500.
namespace pelmora::desktop {

// One line of the call log.
struct logEntry {
  std::string at;    // local time of writing, RFC 3339 with seconds and the zone offset
  std::string tool;  // the tool name, at most 64 bytes
  std::string app;
  bool ok = false;
  std::string error;
  bool headed = false;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("at", &logEntry::at), base::json::F("tool", &logEntry::tool),
                      base::json::F("app", &logEntry::app, base::json::kOmitEmpty),
                      base::json::F("ok", &logEntry::ok),
                      base::json::F("error", &logEntry::error, base::json::kOmitEmpty),
                      base::json::F("headed", &logEntry::headed, base::json::kOmitEmpty));
};

inline constexpr std::string_view kCallLog = "desktop-calls.log";
inline constexpr size_t kCallLogLines = 500;

// Appends one line, stamped `now`, to the call log in `dir` (made with mode 0755 when
// missing), keeping the newest 500 lines. The file is replaced whole through
// `desktop-calls.log.<pid>.tmp` (mode 0600). One writer at a time in the process; a failure
// loses this entry only and leaves the previous log as it was.
base::Status appendLog(const std::string& dir, logEntry entry,
                       std::chrono::system_clock::time_point now);

}  // namespace pelmora::desktop
