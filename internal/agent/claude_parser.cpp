#include "internal/agent/claude_parser.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "internal/agent/members.h"
#include "internal/agent/summary.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace pelmora::agent {
namespace {

namespace json = base::json;
namespace m = members;
using json::Value;

// The service's tools reach Claude Code through the tool server `pelmora`, so the engine names
// them with this prefix.
constexpr std::string_view kToolPrefix = "mcp__pelmora__";
constexpr std::string_view kServer = "pelmora";

bool isPelmoraTool(std::string_view name) { return name.starts_with(kToolPrefix); }

// The failure class of an API error the engine names in `error`.
std::string_view apiErrorClass(std::string_view error) {
  if (error == "rate_limit" || error == "billing_error") return "cli_rate_limited";
  if (error == "model_not_found") return "model_unavailable";
  if (error == "authentication_failed") return "cli_logged_out";
  return {};
}

// One content block of a message.
struct Block {
  std::string_view type;
  std::string_view text;
  std::string_view name;
  std::optional<Value> input;  // an object, or absent
  bool isError = false;
};

// Reads a message's content as a list of content blocks; false when it is not one (absent
// content included). Null reads as no blocks.
bool readBlocks(const std::optional<Value>& content, std::vector<Block>& blocks) {
  if (!content) return false;
  if (content->IsNull()) return true;
  if (!content->IsArray()) return false;
  blocks.reserve(content->Size());
  bool ok = true;
  content->ForEachElement([&](size_t, const Value& e) {
    if (!ok) return;
    Block& b = blocks.emplace_back();
    if (e.IsNull()) return;
    if (!e.IsObject()) {
      ok = false;
      return;
    }
    static constexpr std::array<std::string_view, 5> kNames = {"type", "text", "name", "input",
                                                               "is_error"};
    std::array<std::optional<Value>, 5> f;
    m::pick(e, kNames, f);
    ok = m::text(f[0], b.type) && m::text(f[1], b.text) && m::text(f[2], b.name) &&
         m::object(f[3]) && m::flag(f[4], b.isError);
    b.input = f[3];
  });
  return ok;
}

// The members of a Claude output line that the parser reads, checked for their types.
struct ClaudeLine {
  std::string_view type;
  std::string_view subtype;
  std::optional<Value> tools;       // a list of texts
  std::optional<Value> mcpServers;  // a list of objects with `name`
  std::optional<int64_t> attempt;
  std::optional<Value> error;  // any value
  std::string_view eventType;
  std::string_view blockType;        // event.content_block.type
  std::string_view blockName;        // event.content_block.name
  std::string_view deltaType;        // event.delta.type
  std::string_view deltaText;        // event.delta.text
  std::optional<Value> content;      // message.content, any value
  std::string_view rateLimitStatus;  // rate_limit_info.status
  bool isError = false;
  std::string_view result;
  bool hasUsage = false;
  std::array<std::optional<int64_t>, 4> usage;  // input, cache creation, cache read, output
};

bool listOf(const std::optional<Value>& v, bool (*element)(const Value&)) {
  if (!v) return true;
  if (!v->IsArray()) return false;
  bool ok = true;
  v->ForEachElement([&](size_t, const Value& e) { ok = ok && (e.IsNull() || element(e)); });
  return ok;
}

bool isText(const Value& v) { return v.IsString(); }

bool isServer(const Value& v) {
  if (!v.IsObject()) return false;
  static constexpr std::array<std::string_view, 1> kNames = {"name"};
  std::array<std::optional<Value>, 1> f;
  m::pick(v, kNames, f);
  std::string_view name;
  return m::text(f[0], name);
}

// Reads the line's members; false when one has the wrong type.
bool readLine(const Value& root, ClaudeLine& l) {
  if (!root.IsObject()) return false;
  static constexpr std::array<std::string_view, 12> kNames = {
      "type",  "subtype",         "tools",    "mcp_servers", "attempt", "error",
      "event", "rate_limit_info", "is_error", "result",      "usage",   "message"};
  std::array<std::optional<Value>, 12> f;
  m::pick(root, kNames, f, 1u << 5);
  if (!m::text(f[0], l.type) || !m::text(f[1], l.subtype) || !listOf(f[2], isText) ||
      !listOf(f[3], isServer) || !m::integer(f[4], l.attempt) || !m::object(f[6]) ||
      !m::object(f[7]) || !m::flag(f[8], l.isError) || !m::text(f[9], l.result) ||
      !m::object(f[10]) || !m::object(f[11])) {
    return false;
  }
  l.tools = f[2];
  l.mcpServers = f[3];
  l.error = f[5];

  static constexpr std::array<std::string_view, 3> kEvent = {"type", "content_block", "delta"};
  auto ev = m::of(f[6], kEvent);
  if (!m::text(ev[0], l.eventType) || !m::object(ev[1]) || !m::object(ev[2])) return false;
  static constexpr std::array<std::string_view, 2> kBlock = {"type", "name"};
  auto cb = m::of(ev[1], kBlock);
  if (!m::text(cb[0], l.blockType) || !m::text(cb[1], l.blockName)) return false;
  static constexpr std::array<std::string_view, 2> kDelta = {"type", "text"};
  auto delta = m::of(ev[2], kDelta);
  if (!m::text(delta[0], l.deltaType) || !m::text(delta[1], l.deltaText)) return false;

  static constexpr std::array<std::string_view, 1> kRate = {"status"};
  auto rate = m::of(f[7], kRate);
  if (!m::text(rate[0], l.rateLimitStatus)) return false;

  static constexpr std::array<std::string_view, 4> kUsage = {
      "input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens", "output_tokens"};
  auto usage = m::of(f[10], kUsage);
  l.hasUsage = f[10].has_value();
  for (size_t i = 0; i < 4; ++i) {
    if (!m::integer(usage[i], l.usage[i])) return false;
  }

  static constexpr std::array<std::string_view, 1> kMessage = {"content"};
  l.content = m::of(f[11], kMessage, 1u << 0)[0];
  return true;
}

out failOut(std::string_view code, std::string_view detail = {}) {
  out o;
  o.fail = code;
  o.detail = detail;
  return o;
}

out eventOut(Event e) {
  out o;
  o.event = std::move(e);
  return o;
}

// The turn's token counts: only when all four are given and none is negative.
std::optional<Usage> usageOf(const ClaudeLine& l) {
  if (!l.hasUsage) return std::nullopt;
  for (const auto& n : l.usage) {
    if (!n || *n < 0) return std::nullopt;
  }
  return Usage{.In = *l.usage[0], .CW = *l.usage[1], .CR = *l.usage[2], .Out = *l.usage[3]};
}

void streamEvent(const ClaudeLine& l, std::vector<out>& outs) {
  if (l.eventType == "content_block_delta" && l.deltaType == "text_delta" && !l.deltaText.empty()) {
    outs.push_back(eventOut(Event{.Type = "text_delta", .Text = std::string(l.deltaText)}));
  } else if (l.eventType == "content_block_start" && l.blockType == "tool_use" &&
             !isPelmoraTool(l.blockName)) {
    outs.push_back(violationOut("도구 ", l.blockName));
  }
}

void assistant(const ClaudeLine& l, std::string_view lang, const tokenRuns& token,
               std::vector<out>& outs) {
  std::vector<Block> blocks;
  if (!readBlocks(l.content, blocks)) blocks.clear();
  std::string_view errorClass = apiErrorClass(stringOf(l.error ? &*l.error : nullptr));
  if (!errorClass.empty()) {
    std::string detail;
    for (const Block& b : blocks) {
      if (b.type != "text" || b.text.empty()) continue;
      if (!detail.empty()) detail += ' ';
      detail.append(b.text);
    }
    outs.push_back(failOut(errorClass, detail));
    return;
  }
  for (const Block& b : blocks) {
    if (b.type != "tool_use") continue;
    if (!isPelmoraTool(b.name)) {
      outs.clear();
      outs.push_back(violationOut("도구 ", b.name));
      return;
    }
    std::string_view shown = b.name.substr(kToolPrefix.size());
    outs.push_back(
        eventOut(Event{.Type = "tool_start",
                       .Name = std::string(shown),
                       .Summary = toolSummary(shown, b.input ? &*b.input : nullptr, lang, token)}));
  }
}

void user(const ClaudeLine& l, std::vector<out>& outs) {
  std::vector<Block> blocks;
  if (!readBlocks(l.content, blocks)) return;
  for (const Block& b : blocks) {
    if (b.type == "tool_result")
      outs.push_back(eventOut(Event{.Type = "tool_end", .OK = !b.isError}));
  }
}

void result(const ClaudeLine& l, std::vector<out>& outs) {
  out o;
  if (l.isError) {
    o.fail = classifyClaudeText(l.result);
    o.detail = l.result;
  } else {
    o.end = true;
  }
  o.usage = usageOf(l);
  outs.push_back(std::move(o));
}

void system(const ClaudeLine& l, std::vector<out>& outs) {
  if (l.subtype == "init") {
    std::optional<out> found;
    if (l.tools) {
      l.tools->ForEachElement([&](size_t, const Value& t) {
        std::string_view name = t.StringOrEmpty();
        if (!found && !isPelmoraTool(name)) found = violationOut("init 도구 ", name);
      });
    }
    if (!found && l.mcpServers) {
      l.mcpServers->ForEachElement([&](size_t, const Value& s) {
        if (found) return;
        static constexpr std::array<std::string_view, 1> kNames = {"name"};
        std::array<std::optional<Value>, 1> f;
        m::pick(s, kNames, f);
        std::string_view name;
        (void)m::text(f[0], name);  // checked when the line was read
        if (name != kServer) found = violationOut("init 서버 ", name);
      });
    }
    if (found) outs.push_back(std::move(*found));
  } else if (l.subtype == "api_retry") {
    std::string_view errorClass = apiErrorClass(stringOf(l.error ? &*l.error : nullptr));
    if (errorClass == "cli_logged_out" || (!errorClass.empty() && l.attempt.value_or(0) >= 2)) {
      outs.push_back(failOut(errorClass));
    }
  }
}

}  // namespace

std::string_view stringOf(const Value* raw) {
  return raw != nullptr ? raw->StringOrEmpty() : std::string_view();
}

std::string classifyClaudeText(std::string_view text) {
  std::string lower = base::text::ToLowerASCII(text);
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (has("not logged in") || has("/login") || has("invalid api key")) return "cli_logged_out";
  if (has("usage limit") || has("rate limit") || has("hit your limit") || has("limit reached")) {
    return "cli_rate_limited";
  }
  return "internal";
}

std::string newUUID() {
  std::array<unsigned char, 16> b;
  if (!base::RandomBytes(b)) {
    std::fputs("pelmora: secure random generator failed\n", stderr);
    std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 0x0f];
  }
  return s;
}

std::vector<out> claudeParser::read(std::string_view raw, bool padded) {
  std::vector<out> outs;
  auto take = [&](const Value& root) -> base::Status {
    ClaudeLine l;
    if (!readLine(root, l)) return {};
    if (l.type == "stream_event") {
      streamEvent(l, outs);
    } else if (l.type == "assistant") {
      assistant(l, lang, token_, outs);
    } else if (l.type == "user") {
      user(l, outs);
    } else if (l.type == "result") {
      result(l, outs);
    } else if (l.type == "system") {
      system(l, outs);
    } else if (l.type == "rate_limit_event") {
      if (l.rateLimitStatus == "rejected") outs.push_back(failOut("cli_rate_limited"));
    }
    return {};
  };
  (void)(padded ? json::VisitPadded(raw, take) : json::Visit(raw, take));
  return outs;
}

}  // namespace pelmora::agent
