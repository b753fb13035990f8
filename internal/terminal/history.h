#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace pelmora::terminal {

// One line of terminal-history.jsonl: a command an agent ran, started or stopped.
struct HistoryEntry {
  std::string at;  // RFC 3339 with the local offset and up to nine fractional digits
  std::string command;
  std::string cwd;
  std::optional<int> exit;
  int64_t ms = 0;
  std::string source;
  std::string conn;
  std::string action;  // run, background or stop
  bool timed_out = false;
  std::string by;  // quit, update or off, for stops the application made
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("at", &HistoryEntry::at), base::json::F("command", &HistoryEntry::command),
      base::json::F("cwd", &HistoryEntry::cwd),
      base::json::F("exit", &HistoryEntry::exit, base::json::kOmitEmpty),
      base::json::F("ms", &HistoryEntry::ms),
      base::json::F("source", &HistoryEntry::source, base::json::kOmitEmpty),
      base::json::F("conn", &HistoryEntry::conn, base::json::kOmitEmpty),
      base::json::F("action", &HistoryEntry::action),
      base::json::F("timed_out", &HistoryEntry::timed_out, base::json::kOmitEmpty),
      base::json::F("by", &HistoryEntry::by, base::json::kOmitEmpty));
};

inline constexpr std::string_view kHistoryFile = "terminal-history.jsonl";

// The time as the history writes it, in the local zone.
std::string historyTime(std::chrono::system_clock::time_point t);

// Appends the entry to the app folder's history, keeping its newest 1000 lines. The command is
// cut to 500 characters.
base::Status AppendHistory(const std::string& dir, HistoryEntry e);

// The newest n entries, newest first; lines that do not decode are skipped. A missing file is
// an empty list.
base::Result<std::vector<HistoryEntry>> ReadHistory(const std::string& dir, size_t n);

}  // namespace pelmora::terminal
