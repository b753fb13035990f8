#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/event.h"

namespace pelmora::agent {

// One output of an engine's line parser. It carries one of: an event, a session reference, a
// guard violation, a failure (code and detail, and token counts from a Claude `result` line) or
// the end of the turn (with token counts); the members it does not use stay empty.
struct out {
  std::optional<Event> event;  // text_delta, tool_start or tool_end
  std::string session;         // the engine's session reference (Codex)
  std::string violation;       // a guard violation, naming the tool, server or item
  std::string fail;            // cli_logged_out, cli_rate_limited, model_unavailable, internal
  std::string detail;          // the text that goes with `fail`
  bool end = false;            // the engine reported the end of its turn
  std::optional<agent::Usage> usage;  // token counts of the turn

  bool operator==(const out&) const = default;
};

// The output of a guard violation: its text, `prefix` then the name it found.
inline out violationOut(std::string_view prefix, std::string_view name) {
  out o;
  o.violation.reserve(prefix.size() + name.size());
  o.violation.append(prefix).append(name);
  return o;
}

// Turns one line of an engine's standard output into outputs. A new parser is made for every
// engine process; `line` is called from one task, with the lines in the order the engine wrote
// them, each with its line feed when it has one (white space around the JSON object does not
// matter). It never fails: a line it cannot read gives no outputs.
class lineParser {
 public:
  virtual ~lineParser() = default;
  virtual std::vector<out> line(std::string_view raw) = 0;
  // The same for a line followed by base::json::kPadding readable bytes (as LineSplitter hands
  // them on), which a parser may read in place instead of copying.
  virtual std::vector<out> linePadded(std::string_view raw) { return line(raw); }
};

}  // namespace pelmora::agent
