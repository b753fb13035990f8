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

// One work item of a Codex line, as read from the line (the texts point into it or into its
// reader's buffers, valid while the line is read).
struct codexItem {
  std::string_view id;
  std::string_view type;
  base::json::LazyString text;  // decoded when it is a reply
  std::string_view server;
  std::string_view tool;
  std::string_view status;
  std::optional<std::string_view> arguments;  // the JSON text of any value, or absent
};

// Reads the JSON lines of `codex exec --json`. Only the service's tool server `pelmora`, Codex's
// own resource tools and the item kinds a chat turn needs are allowed; any other tool server or
// item kind is a guard violation, on every line of that item. A line is read forward and only
// the members the parser names are decoded; a reply's text straight into its event.
class codexParser : public lineParser {
 public:
  // `lang` ("ko" or "en") is the language of the tool step summaries; the run token (when not
  // empty) is hidden in the arguments a summary is made from.
  explicit codexParser(std::string lang, std::string_view token = {})
      : lang(std::move(lang)), token_(token) {}
  std::vector<out> line(std::string_view raw) override { return read(raw, false); }
  std::vector<out> linePadded(std::string_view raw) override { return read(raw, true); }

  // The tool_start output for a tool item: the tool's name and its summary from the arguments
  // (read as an object; anything else as an empty one); nothing when they are not JSON.
  std::optional<out> toolStartFor(const codexItem& item) const;

  const std::string lang;

 private:
  std::vector<out> read(std::string_view raw, bool padded);
  // False when a text of the item turns out broken: the line gives nothing.
  bool itemLine(std::string_view type, const codexItem& item, std::vector<out>& outs);

  tokenRuns token_;
  base::json::LazyReader reader_;            // its buffers kept for the engine process
  std::unordered_set<std::string> started_;  // items whose tool_start was given
  bool wroteAny_ = false;                    // reply text was given
};

// The failure code of an error text of Codex: cli_rate_limited, cli_logged_out or internal.
std::string classifyCodex(std::string_view text);

}  // namespace pelmora::agent
