#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/agent/parser.h"
#include "internal/agent/token_guard.h"
#include "internal/base/json.h"

namespace pelmora::agent {

// One work item of a Codex line, as read from the parsed line (the texts point into it).
struct codexItem {
  std::string_view id;
  std::string_view type;
  std::string_view text;
  std::string_view server;
  std::string_view tool;
  std::string_view status;
  std::optional<base::json::Value> arguments;  // any JSON value, or absent
};

// Reads the JSON lines of `codex exec --json`. Only the service's tool server `pelmora`, Codex's
// own resource tools and the item kinds a chat turn needs are allowed; any other tool server or
// item kind is a guard violation, on every line of that item.
class codexParser : public lineParser {
 public:
  // `lang` ("ko" or "en") is the language of the tool step summaries; the run token (when not
  // empty) is hidden in the arguments a summary is made from.
  explicit codexParser(std::string lang, std::string_view token = {})
      : lang(std::move(lang)), token_(token) {}
  std::vector<out> line(std::string_view raw) override { return read(raw, false); }
  std::vector<out> linePadded(std::string_view raw) override { return read(raw, true); }

  // The tool_start output for a tool item: the tool's name and its summary from the arguments
  // (read as an object; anything else as an empty one).
  out toolStartFor(const codexItem& item) const;

  const std::string lang;

 private:
  std::vector<out> read(std::string_view raw, bool padded);
  void itemLine(std::string_view type, const codexItem& item, std::vector<out>& outs);

  tokenRuns token_;
  std::unordered_set<std::string> started_;  // items whose tool_start was given
  bool wroteAny_ = false;                    // reply text was given
};

// The failure code of an error text of Codex: cli_rate_limited, cli_logged_out or internal.
std::string classifyCodex(std::string_view text);

}  // namespace pelmora::agent
