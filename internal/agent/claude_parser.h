#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/parser.h"
#include "internal/agent/token_guard.h"
#include "internal/base/json.h"

namespace pelmora::agent {

// Reads Claude Code's stream-JSON output (print mode). Besides text deltas, tool steps, the end
// of the turn and failures, it reports as a guard violation every tool or tool server the
// engine shows or uses that is not the service's (`mcp__pelmora__` tools, the server `pelmora`).
// It keeps no state between lines, only its reader's buffers, as large as the largest line so
// far, until it is destroyed (one parser serves one engine process). A line is read forward and
// only the members the parser names are decoded: the text of a tool result is passed by.
class claudeParser : public lineParser {
 public:
  // `lang` ("ko" or "en") is the language of the tool step summaries; the run token (when not
  // empty) is hidden in the arguments a summary is made from.
  explicit claudeParser(std::string lang, std::string_view token = {})
      : lang(std::move(lang)), token_(token) {}
  std::vector<out> line(std::string_view raw) override { return read(raw, false); }
  std::vector<out> linePadded(std::string_view raw) override { return read(raw, true); }

  const std::string lang;

 private:
  std::vector<out> read(std::string_view raw, bool padded);

  tokenRuns token_;
  base::json::LazyReader reader_;
};

// A new Claude session id: a random version 4 UUID in lower-case hexadecimal, 36 characters.
std::string newUUID();

// The failure code of an error text of Claude Code: cli_logged_out, cli_rate_limited or
// internal.
std::string classifyClaudeText(std::string_view text);

}  // namespace pelmora::agent
