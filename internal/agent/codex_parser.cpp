#include "internal/agent/codex_parser.h"

#include <array>

#include "internal/agent/members.h"
#include "internal/agent/summary.h"
#include "internal/base/text.h"

namespace pelmora::agent {
namespace {

namespace json = base::json;
namespace m = members;
using json::Value;

// Codex's own tools for the resources of its tool servers, which a run may use.
constexpr std::array<std::string_view, 3> kResourceTools = {
    "list_mcp_resources", "list_mcp_resource_templates", "read_mcp_resource"};

// The members of a Codex output line that the parser reads, checked for their types.
struct CodexLine {
  std::string_view type;
  std::string_view threadID;
  std::string_view message;
  std::string_view errorMessage;  // error.message
  codexItem item;
};

bool readLine(const Value& root, CodexLine& l) {
  if (!root.IsObject()) return false;
  static constexpr std::array<std::string_view, 5> kNames = {"type", "thread_id", "message",
                                                             "error", "item"};
  std::array<std::optional<Value>, 5> f;
  m::pick(root, kNames, f);
  if (!m::text(f[0], l.type) || !m::text(f[1], l.threadID) || !m::text(f[2], l.message) ||
      !m::object(f[3]) || !m::object(f[4])) {
    return false;
  }
  static constexpr std::array<std::string_view, 1> kError = {"message"};
  if (!m::text(m::of(f[3], kError)[0], l.errorMessage)) return false;
  static constexpr std::array<std::string_view, 7> kItem = {"id",   "type",   "text",     "server",
                                                            "tool", "status", "arguments"};
  auto it = m::of(f[4], kItem, 1u << 6);
  codexItem& item = l.item;
  if (!m::text(it[0], item.id) || !m::text(it[1], item.type) || !m::text(it[2], item.text) ||
      !m::text(it[3], item.server) || !m::text(it[4], item.tool) || !m::text(it[5], item.status)) {
    return false;
  }
  item.arguments = it[6];
  return true;
}

out failOut(std::string_view message) {
  out o;
  o.fail = classifyCodex(message);
  o.detail = message;
  return o;
}

bool isResourceTool(std::string_view tool) {
  for (std::string_view t : kResourceTools) {
    if (tool == t) return true;
  }
  return false;
}

}  // namespace

std::string classifyCodex(std::string_view text) {
  std::string lower = base::text::ToLowerASCII(text);
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (has("usage limit") || has("rate limit") || has("429") || has("quota") ||
      has("limit reached")) {
    return "cli_rate_limited";
  }
  if (has("401") || has("unauthorized") || has("not logged in") || has("codex login") ||
      has("sign in")) {
    return "cli_logged_out";
  }
  return "internal";
}

out codexParser::toolStartFor(const codexItem& item) const {
  const Value* args = item.arguments && item.arguments->IsObject() ? &*item.arguments : nullptr;
  out o;
  o.event = Event{.Type = "tool_start",
                  .Name = std::string(item.tool),
                  .Summary = toolSummary(item.tool, args, lang, token_)};
  return o;
}

void codexParser::itemLine(std::string_view type, const codexItem& item, std::vector<out>& outs) {
  bool completed = type == "item.completed";
  if (item.type == "error" || item.type == "reasoning" || item.type == "todo_list") return;
  if (item.type == "agent_message") {
    if (!completed || item.text.empty()) return;
    Event e{.Type = "text_delta"};
    if (wroteAny_) {
      e.Text.reserve(item.text.size() + 2);
      e.Text = "\n\n";
    }
    e.Text.append(item.text);
    wroteAny_ = true;
    out o;
    o.event = std::move(e);
    outs.push_back(std::move(o));
    return;
  }
  if (item.type != "mcp_tool_call") {
    outs.push_back(violationOut("항목 ", item.type));
    return;
  }
  if (item.server == "codex" && isResourceTool(item.tool)) return;
  if (item.server != "pelmora") {
    outs.push_back(violationOut("다른 MCP ", item.server));
    return;
  }
  if (started_.emplace(item.id).second) outs.push_back(toolStartFor(item));
  if (completed) {
    out o;
    o.event = Event{.Type = "tool_end", .OK = item.status == "completed"};
    outs.push_back(std::move(o));
  }
}

std::vector<out> codexParser::read(std::string_view raw, bool padded) {
  std::vector<out> outs;
  auto take = [&](const Value& root) -> base::Status {
    CodexLine l;
    if (!readLine(root, l)) return {};
    if (l.type == "error") {
      if (base::text::ToLowerASCII(l.message).find("reconnecting") == std::string::npos) {
        outs.push_back(failOut(l.message));
      }
    } else if (l.type == "turn.failed") {
      outs.push_back(failOut(l.errorMessage));
    } else if (l.type == "thread.started") {
      if (!l.threadID.empty()) {
        out o;
        o.session = l.threadID;
        outs.push_back(std::move(o));
      }
    } else if (l.type == "turn.completed") {
      out o;
      o.end = true;
      outs.push_back(std::move(o));
    } else if (l.type == "item.started" || l.type == "item.updated" || l.type == "item.completed") {
      itemLine(l.type, l.item, outs);
    }
    return {};
  };
  (void)(padded ? json::VisitPadded(raw, take) : json::Visit(raw, take));
  return outs;
}

}  // namespace pelmora::agent
