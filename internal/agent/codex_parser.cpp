#include "internal/agent/codex_parser.h"

#include <array>

#include "internal/agent/members.h"
#include "internal/agent/summary.h"
#include "internal/base/text.h"

namespace pelmora::agent {
namespace {

namespace json = base::json;
namespace m = members;
using json::Lazy;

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

bool readItem(Lazy& v, codexItem& item) {
  item = {};
  static constexpr std::array<std::string_view, 7> kItem = {"id",   "type",   "text",     "server",
                                                            "tool", "status", "arguments"};
  return m::walk(
      v, kItem,
      [&](size_t i, Lazy& member) {
        switch (i) {
          case 0:
            return m::text(member, item.id);
          case 1:
            return m::text(member, item.type);
          case 2:
            return m::text(member, item.text);
          case 3:
            return m::text(member, item.server);
          case 4:
            return m::text(member, item.tool);
          case 5:
            return m::text(member, item.status);
          default:  // any value, null included
            item.arguments = member.Source();
            return item.arguments.has_value();
        }
      },
      1u << 6);
}

bool readLine(Lazy& root, CodexLine& l) {
  static constexpr std::array<std::string_view, 5> kNames = {"type", "thread_id", "message",
                                                             "error", "item"};
  static constexpr std::array<std::string_view, 1> kError = {"message"};
  return m::walk(root, kNames, [&](size_t i, Lazy& v) {
    switch (i) {
      case 0:
        return m::text(v, l.type);
      case 1:
        return m::text(v, l.threadID);
      case 2:
        return m::text(v, l.message);
      case 3:
        l.errorMessage = {};
        return m::walk(v, kError, [&](size_t, Lazy& e) { return m::text(e, l.errorMessage); });
      default:
        return readItem(v, l.item);
    }
  });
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

std::optional<out> codexParser::toolStartFor(const codexItem& item) const {
  std::optional<std::string> summary = toolSummaryOf(item.tool, item.arguments, lang, token_);
  if (!summary) return std::nullopt;
  out o;
  o.event =
      Event{.Type = "tool_start", .Name = std::string(item.tool), .Summary = std::move(*summary)};
  return o;
}

bool codexParser::itemLine(std::string_view type, const codexItem& item, std::vector<out>& outs) {
  bool completed = type == "item.completed";
  if (item.type == "error" || item.type == "reasoning" || item.type == "todo_list") return true;
  if (item.type == "agent_message") {
    if (!completed || item.text.empty()) return true;
    Event e{.Type = "text_delta"};
    if (wroteAny_) e.Text = "\n\n";
    if (!item.text.AppendTo(e.Text)) return false;
    wroteAny_ = true;
    out o;
    o.event = std::move(e);
    outs.push_back(std::move(o));
    return true;
  }
  if (item.type != "mcp_tool_call") {
    outs.push_back(violationOut("항목 ", item.type));
    return true;
  }
  if (item.server == "codex" && isResourceTool(item.tool)) return true;
  if (item.server != "pelmora") {
    outs.push_back(violationOut("다른 MCP ", item.server));
    return true;
  }
  if (auto [at, fresh] = started_.emplace(item.id); fresh) {
    std::optional<out> start = toolStartFor(item);
    if (!start) {
      started_.erase(at);
      return false;
    }
    outs.push_back(std::move(*start));
  }
  if (completed) {
    out o;
    o.event = Event{.Type = "tool_end", .OK = item.status == "completed"};
    outs.push_back(std::move(o));
  }
  return true;
}

std::vector<out> codexParser::read(std::string_view raw, bool padded) {
  std::vector<out> outs;
  auto take = [&](Lazy& root) -> base::Status {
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
      if (!itemLine(l.type, l.item, outs)) outs.clear();
    }
    return {};
  };
  // A line found broken only where it was read gives nothing either.
  if (!(padded ? reader_.VisitPadded(raw, take) : reader_.Visit(raw, take))) outs.clear();
  return outs;
}

}  // namespace pelmora::agent
