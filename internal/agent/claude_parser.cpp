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
using json::Lazy;
using json::LazyString;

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
  LazyString text;
  std::string_view name;
  std::optional<std::string_view> input;  // an object's text, or absent
  bool isError = false;
};

// Reads a message's content as a list of content blocks; nothing when it is not one. Null reads
// as no blocks.
std::optional<std::vector<Block>> readBlocks(Lazy& content) {
  std::vector<Block> blocks;
  if (content.IsNull()) return blocks;
  static constexpr std::array<std::string_view, 5> kNames = {"type", "text", "name", "input",
                                                             "is_error"};
  const bool ok = m::list(content, [&](Lazy& e) {
    Block& b = blocks.emplace_back();
    if (e.IsNull()) return true;
    return m::walk(e, kNames, [&](size_t i, Lazy& v) {
      switch (i) {
        case 0:
          return m::text(v, b.type);
        case 1:
          return m::text(v, b.text);
        case 2:
          return m::text(v, b.name);
        case 3:
          return m::objectText(v, b.input);
        default:
          return m::flag(v, b.isError);
      }
    });
  });
  if (!ok) return std::nullopt;
  return blocks;
}

// The stream event of a `stream_event` line.
struct StreamEvent {
  std::string_view type;
  std::string_view blockType;  // content_block.type
  std::string_view blockName;  // content_block.name
  std::string_view deltaType;  // delta.type
  LazyString deltaText;        // delta.text
};

// The members of a Claude output line that the parser reads, checked for their types.
struct ClaudeLine {
  std::string_view type;
  std::string_view subtype;
  std::vector<std::string_view> tools;    // null ones as empty names
  std::vector<std::string_view> servers;  // the names of mcp_servers
  std::optional<int64_t> attempt;
  std::string_view error;  // `error` when it is a string
  StreamEvent event;
  std::string_view rateLimitStatus;  // rate_limit_info.status
  bool isError = false;
  LazyString result;
  bool hasUsage = false;
  std::array<std::optional<int64_t>, 4> usage;  // input, cache creation, cache read, output
  // message.content; nothing when it is no list of blocks (or absent)
  std::optional<std::vector<Block>> blocks;
};

bool readTools(Lazy& v, std::vector<std::string_view>& tools) {
  tools.clear();
  return m::list(v, [&](Lazy& e) { return e.IsNull() || m::text(e, tools.emplace_back()); });
}

bool readServers(Lazy& v, std::vector<std::string_view>& servers) {
  servers.clear();
  static constexpr std::array<std::string_view, 1> kNames = {"name"};
  return m::list(v, [&](Lazy& e) {
    std::string_view& name = servers.emplace_back();
    return e.IsNull() || m::walk(e, kNames, [&](size_t, Lazy& n) { return m::text(n, name); });
  });
}

bool readEvent(Lazy& v, StreamEvent& ev) {
  ev = {};
  static constexpr std::array<std::string_view, 3> kEvent = {"type", "content_block", "delta"};
  static constexpr std::array<std::string_view, 2> kBlock = {"type", "name"};
  static constexpr std::array<std::string_view, 2> kDelta = {"type", "text"};
  return m::walk(v, kEvent, [&](size_t i, Lazy& member) {
    switch (i) {
      case 0:
        return m::text(member, ev.type);
      case 1:
        ev.blockType = ev.blockName = {};
        return m::walk(member, kBlock, [&](size_t k, Lazy& b) {
          return m::text(b, k == 0 ? ev.blockType : ev.blockName);
        });
      default:
        ev.deltaType = {};
        ev.deltaText = {};
        return m::walk(member, kDelta, [&](size_t k, Lazy& d) {
          return k == 0 ? m::text(d, ev.deltaType) : m::text(d, ev.deltaText);
        });
    }
  });
}

bool readUsage(Lazy& v, ClaudeLine& l) {
  l.hasUsage = true;
  l.usage = {};
  static constexpr std::array<std::string_view, 4> kUsage = {
      "input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens", "output_tokens"};
  return m::walk(v, kUsage, [&](size_t i, Lazy& n) { return m::integer(n, l.usage[i]); });
}

// Reads the line's members; false when one has the wrong type.
bool readLine(Lazy& root, ClaudeLine& l) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "type",  "subtype",         "tools",    "mcp_servers", "attempt", "error",
      "event", "rate_limit_info", "is_error", "result",      "usage",   "message"};
  static constexpr std::array<std::string_view, 1> kRate = {"status"};
  static constexpr std::array<std::string_view, 1> kMessage = {"content"};
  return m::walk(
      root, kNames,
      [&](size_t i, Lazy& v) {
        switch (i) {
          case 0:
            return m::text(v, l.type);
          case 1:
            return m::text(v, l.subtype);
          case 2:
            return readTools(v, l.tools);
          case 3:
            return readServers(v, l.servers);
          case 4:
            return m::integer(v, l.attempt);
          case 5:  // any value, null included
            l.error = v.String().value_or(std::string_view());
            return true;
          case 6:
            return readEvent(v, l.event);
          case 7:
            l.rateLimitStatus = {};
            return m::walk(v, kRate,
                           [&](size_t, Lazy& s) { return m::text(s, l.rateLimitStatus); });
          case 8:
            return m::flag(v, l.isError);
          case 9:
            return m::text(v, l.result);
          case 10:
            return readUsage(v, l);
          default:
            l.blocks.reset();
            // Content that is no list of blocks leaves the line readable, with no blocks.
            return m::walk(
                v, kMessage, [&](size_t, Lazy& c) { return (l.blocks = readBlocks(c)), true; },
                1u << 0);
        }
      },
      1u << 5);
}

out failOut(std::string_view code, std::string detail = {}) {
  out o;
  o.fail = code;
  o.detail = std::move(detail);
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

// Each kind of line below answers false when a text it decodes turns out broken: the line then
// gives nothing, as a line that is not JSON.

bool streamEvent(const ClaudeLine& l, std::vector<out>& outs) {
  const StreamEvent& ev = l.event;
  if (ev.type == "content_block_delta" && ev.deltaType == "text_delta" && !ev.deltaText.empty()) {
    Event e{.Type = "text_delta"};
    if (!ev.deltaText.AppendTo(e.Text)) return false;
    outs.push_back(eventOut(std::move(e)));
  } else if (ev.type == "content_block_start" && ev.blockType == "tool_use" &&
             !isPelmoraTool(ev.blockName)) {
    outs.push_back(violationOut("도구 ", ev.blockName));
  }
  return true;
}

bool assistant(const ClaudeLine& l, std::string_view lang, const tokenRuns& token,
               std::vector<out>& outs) {
  static const std::vector<Block> kNoBlocks;
  const std::vector<Block>& blocks = l.blocks ? *l.blocks : kNoBlocks;
  std::string_view errorClass = apiErrorClass(l.error);
  if (!errorClass.empty()) {
    std::string detail;
    for (const Block& b : blocks) {
      if (b.type != "text" || b.text.empty()) continue;
      if (!detail.empty()) detail += ' ';
      if (!b.text.AppendTo(detail)) return false;
    }
    outs.push_back(failOut(errorClass, std::move(detail)));
    return true;
  }
  for (const Block& b : blocks) {
    if (b.type != "tool_use") continue;
    if (!isPelmoraTool(b.name)) {
      outs.clear();
      outs.push_back(violationOut("도구 ", b.name));
      return true;
    }
    std::string_view shown = b.name.substr(kToolPrefix.size());
    std::optional<std::string> summary = toolSummaryOf(shown, b.input, lang, token);
    if (!summary) return false;
    outs.push_back(eventOut(
        Event{.Type = "tool_start", .Name = std::string(shown), .Summary = std::move(*summary)}));
  }
  return true;
}

void user(const ClaudeLine& l, std::vector<out>& outs) {
  if (!l.blocks) return;
  for (const Block& b : *l.blocks) {
    if (b.type == "tool_result")
      outs.push_back(eventOut(Event{.Type = "tool_end", .OK = !b.isError}));
  }
}

bool result(const ClaudeLine& l, std::vector<out>& outs) {
  out o;
  if (l.isError) {
    if (!l.result.AppendTo(o.detail)) return false;
    o.fail = classifyClaudeText(o.detail);
  } else {
    o.end = true;
  }
  o.usage = usageOf(l);
  outs.push_back(std::move(o));
  return true;
}

void system(const ClaudeLine& l, std::vector<out>& outs) {
  if (l.subtype == "init") {
    for (std::string_view name : l.tools) {
      if (!isPelmoraTool(name)) return outs.push_back(violationOut("init 도구 ", name));
    }
    for (std::string_view name : l.servers) {
      if (name != kServer) return outs.push_back(violationOut("init 서버 ", name));
    }
  } else if (l.subtype == "api_retry") {
    std::string_view errorClass = apiErrorClass(l.error);
    if (errorClass == "cli_logged_out" || (!errorClass.empty() && l.attempt.value_or(0) >= 2)) {
      outs.push_back(failOut(errorClass));
    }
  }
}

}  // namespace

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
  auto take = [&](Lazy& root) -> base::Status {
    ClaudeLine l;
    if (!readLine(root, l)) return {};
    bool readable = true;
    if (l.type == "stream_event") {
      readable = streamEvent(l, outs);
    } else if (l.type == "assistant") {
      readable = assistant(l, lang, token_, outs);
    } else if (l.type == "user") {
      user(l, outs);
    } else if (l.type == "result") {
      readable = result(l, outs);
    } else if (l.type == "system") {
      system(l, outs);
    } else if (l.type == "rate_limit_event") {
      if (l.rateLimitStatus == "rejected") outs.push_back(failOut("cli_rate_limited"));
    }
    if (!readable) outs.clear();
    return {};
  };
  // A line found broken only where it was read gives nothing either.
  if (!(padded ? reader_.VisitPadded(raw, take) : reader_.Visit(raw, take))) outs.clear();
  return outs;
}

}  // namespace pelmora::agent
