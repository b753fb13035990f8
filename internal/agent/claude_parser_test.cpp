#include "internal/agent/claude_parser.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/agent/test_outs.h"
#include "internal/fsx/fsx.h"

namespace pelmora::agent {
namespace {

struct ClaudeCase {
  std::string name;
  std::string line;
  Outs want;
  std::string lang = "ko";
};

void run(const std::vector<ClaudeCase>& cases) {
  for (const ClaudeCase& c : cases) {
    claudeParser p(c.lang);
    EXPECT_EQ(p.line(c.line), c.want) << c.name << "\n" << c.line;
  }
}

std::string delta(std::string_view type, std::string_view text) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":")" +
         std::string(type) + R"(","text":")" + std::string(text) + R"("}}})" + "\n";
}

std::string blockStart(std::string_view type, std::string_view name) {
  return R"({"type":"stream_event","event":{"type":"content_block_start","index":1,)"
         R"("content_block":{"type":")" +
         std::string(type) + R"(","id":"toolu_1","name":")" + std::string(name) +
         R"(","input":{}}}})" + "\n";
}

std::string assistant(std::string_view content, std::string_view extra = {}) {
  return R"({"type":"assistant","message":{"role":"assistant","content":)" + std::string(content) +
         "}" + std::string(extra) + "}\n";
}

std::string user(std::string_view content) {
  return R"({"type":"user","message":{"role":"user","content":)" + std::string(content) + "}}\n";
}

TEST(ClaudeParser, StreamEvents) {
  run({
      {"empty text delta", delta("text_delta", ""), {}},
      {"text delta", delta("text_delta", "Hi"), {want::delta("Hi")}},
      {"escaped text", delta("text_delta", R"(a\"b\n\u003c)"), {want::delta("a\"b\n<")}},
      {"reasoning delta", delta("thinking_delta", "hmm"), {}},
      {"tool input delta",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a\""}}})",
       {}},
      {"pelmora tool starts", blockStart("tool_use", "mcp__pelmora__chrome_navigate"), {}},
      {"the bare prefix is a pelmora tool", blockStart("tool_use", "mcp__pelmora__"), {}},
      {"foreign tool", blockStart("tool_use", "Bash"), {want::violation("도구 Bash")}},
      {"prefix one byte short",
       blockStart("tool_use", "mcp__pelmora_"),
       {want::violation("도구 mcp__pelmora_")}},
      {"prefix in another case",
       blockStart("tool_use", "MCP__pelmora__x"),
       {want::violation("도구 MCP__pelmora__x")}},
      {"another server",
       blockStart("tool_use", "mcp__github__list"),
       {want::violation("도구 mcp__github__list")}},
      {"text block start", blockStart("text", "Bash"), {}},
      {"message start", R"({"type":"stream_event","event":{"type":"message_start"}})", {}},
  });
}

TEST(ClaudeParser, AssistantMessages) {
  const std::string nav =
      R"({"type":"tool_use","id":"t1","name":"mcp__pelmora__chrome_navigate","input":{"url":"https://shop.example.com:8443/x"}})";
  const std::string click =
      R"({"type":"tool_use","id":"t2","name":"mcp__pelmora__desktop_act","input":{"action":"click","label":" OK "}})";
  run({
      {"one pelmora tool",
       assistant("[" + nav + "]"),
       {want::start("chrome_navigate", "shop.example.com:8443 여는 중")}},
      {"in English",
       assistant("[" + nav + "]"),
       {want::start("chrome_navigate", "Opening shop.example.com:8443")},
       "en"},
      {"two tools and text in order",
       assistant(R"([{"type":"text","text":"Let me look."},)" + nav + "," + click + "]"),
       {want::start("chrome_navigate", "shop.example.com:8443 여는 중"),
        want::start("desktop_act", "버튼 누름: OK")}},
      {"a tool without input",
       assistant(R"([{"type":"tool_use","name":"mcp__pelmora__chrome_navigate"}])"),
       {want::start("chrome_navigate", "페이지 새로 고치는 중")}},
      {"the bare prefix has an empty shown name",
       assistant(R"([{"type":"tool_use","name":"mcp__pelmora__","input":{}}])"),
       {want::start("", "")}},
      {"a foreign tool drops the starts collected before it",
       assistant("[" + nav + R"(,{"type":"tool_use","name":"WebSearch","input":{}},)" + click +
                 "]"),
       {want::violation("도구 WebSearch")}},
      {"text only gives nothing", assistant(R"([{"type":"text","text":"Done."}])"), {}},
      {"an API error fails with the non-empty texts",
       assistant(R"([{"type":"text","text":"Limit"},{"type":"text","text":""},)" + nav +
                     R"(,{"type":"tool_use","name":"Bash"},{"type":"text","text":"hit"}])",
                 R"(,"error":"rate_limit")"),
       {want::fail("cli_rate_limited", "Limit hit")}},
      {"billing", assistant("[]", R"(,"error":"billing_error")"), {want::fail("cli_rate_limited")}},
      {"model",
       assistant(R"([{"type":"text","text":"No such model"}])", R"(,"error":"model_not_found")"),
       {want::fail("model_unavailable", "No such model")}},
      {"login",
       assistant("[]", R"(,"error":"authentication_failed")"),
       {want::fail("cli_logged_out")}},
      {"an error of no class reads the tools",
       assistant("[" + nav + "]", R"(,"error":"unknown")"),
       {want::start("chrome_navigate", "shop.example.com:8443 여는 중")}},
      {"an error that is no string has no class",
       assistant("[" + nav + "]", R"(,"error":{"type":"rate_limit"})"),
       {want::start("chrome_navigate", "shop.example.com:8443 여는 중")}},
      {"error null",
       assistant("[" + nav + "]", R"(,"error":null)"),
       {want::start("chrome_navigate", "shop.example.com:8443 여는 중")}},
      {"an error with content that does not decode",
       assistant(R"("Limit hit")", R"(,"error":"rate_limit")"),
       {want::fail("cli_rate_limited")}},
      {"content that does not decode counts as no blocks",
       assistant(R"([{"type":"tool_use","name":"Bash","input":"ls"}])"),
       {}},
      {"content null", assistant("null"), {}},
      {"no message", R"({"type":"assistant"})", {}},
  });
}

TEST(ClaudeParser, UserMessagesEndToolSteps) {
  run({
      {"outcomes",
       user(R"([{"type":"tool_result","tool_use_id":"t1","content":"ok","is_error":false},)"
            R"({"type":"text","text":"note"},)"
            R"({"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"x"}]},)"
            R"({"type":"tool_result","tool_use_id":"t3","content":"boom","is_error":true}])"),
       {want::toolEnd(true), want::toolEnd(true), want::toolEnd(false)}},
      {"plain string content", user(R"("hello")"), {}},
      {"a block of the wrong type",
       user(R"([{"type":"tool_result","is_error":false},{"type":"tool_result","is_error":"yes"}])"),
       {}},
      {"null blocks are empty blocks",
       user(R"([null,{"type":"tool_result"}])"),
       {want::toolEnd(true)}},
  });
}

TEST(ClaudeParser, ResultLines) {
  const Usage u{.In = 10, .CW = 0, .CR = 5, .Out = 7};
  const std::string counts =
      R"("usage":{"input_tokens":10,"cache_creation_input_tokens":0,"cache_read_input_tokens":5,"output_tokens":7,"server_tool_use":{"web_search_requests":0}})";
  run({
      {"end with counts",
       R"({"type":"result","subtype":"success","is_error":false,"result":"Done",)" + counts + "}",
       {want::end(u)}},
      {"end without counts", R"({"type":"result","is_error":false})", {want::end()}},
      {"a count missing",
       R"({"type":"result","usage":{"input_tokens":10,"cache_creation_input_tokens":0,"cache_read_input_tokens":5}})",
       {want::end()}},
      {"a count null",
       R"({"type":"result","usage":{"input_tokens":10,"cache_creation_input_tokens":0,"cache_read_input_tokens":5,"output_tokens":null}})",
       {want::end()}},
      {"a count negative",
       R"({"type":"result","usage":{"input_tokens":10,"cache_creation_input_tokens":0,"cache_read_input_tokens":5,"output_tokens":-1}})",
       {want::end()}},
      {"a count with a fraction makes the line unreadable",
       R"({"type":"result","usage":{"input_tokens":10,"cache_creation_input_tokens":0,"cache_read_input_tokens":5,"output_tokens":7.5}})",
       {}},
      {"limit",
       R"({"type":"result","is_error":true,"result":"You've HIT YOUR LIMIT · resets 3pm",)" +
           counts + "}",
       {want::fail("cli_rate_limited", "You've HIT YOUR LIMIT · resets 3pm", u)}},
      {"login",
       R"({"type":"result","is_error":true,"result":"Please run /login"})",
       {want::fail("cli_logged_out", "Please run /login")}},
      {"api key",
       R"({"type":"result","is_error":true,"result":"Invalid API key · Fix external API key"})",
       {want::fail("cli_logged_out", "Invalid API key · Fix external API key")}},
      {"other",
       R"({"type":"result","is_error":true,"result":"Something broke"})",
       {want::fail("internal", "Something broke")}},
      {"both",
       R"({"type":"result","is_error":true,"result":"Not logged in, and rate limit"})",
       {want::fail("cli_logged_out", "Not logged in, and rate limit")}},
      {"no text", R"({"type":"result","is_error":true})", {want::fail("internal")}},
  });
}

TEST(ClaudeParser, InitLinesGuardToolsAndServers) {
  const std::string ok = R"("tools":["mcp__pelmora__chrome_navigate","mcp__pelmora__desktop_act"])";
  run({
      {"only pelmora",
       R"({"type":"system","subtype":"init",)" + ok +
           R"(,"mcp_servers":[{"name":"pelmora","status":"connected"}]})",
       {}},
      {"empty lists", R"({"type":"system","subtype":"init","tools":[],"mcp_servers":[]})", {}},
      {"no lists", R"({"type":"system","subtype":"init"})", {}},
      {"a foreign tool, first one only",
       R"({"type":"system","subtype":"init","tools":["mcp__pelmora__a","Read","Bash"],"mcp_servers":[{"name":"notes"}]})",
       {want::violation("init 도구 Read")}},
      {"a second server",
       R"({"type":"system","subtype":"init",)" + ok +
           R"(,"mcp_servers":[{"name":"pelmora"},{"name":"notes"}]})",
       {want::violation("init 서버 notes")}},
      {"a server in another case",
       R"({"type":"system","subtype":"init",)" + ok + R"(,"mcp_servers":[{"name":"Pelmora"}]})",
       {want::violation("init 서버 Pelmora")}},
      {"a tool that is no text makes the line unreadable",
       R"({"type":"system","subtype":"init","tools":["Read",1]})",
       {}},
      {"other subtypes", R"({"type":"system","subtype":"compact_boundary","tools":["Read"]})", {}},
  });
}

TEST(ClaudeParser, ApiRetriesFailByAttempt) {
  auto retry = [](std::string_view error, int attempt) {
    return R"({"type":"system","subtype":"api_retry","attempt":)" + std::to_string(attempt) +
           R"(,"max_retries":10,"retry_delay_ms":500,"error_status":429,"error":)" +
           std::string(error) + "}";
  };
  run({
      {"limit, first attempt", retry(R"("rate_limit")", 1), {}},
      {"limit, second attempt", retry(R"("rate_limit")", 2), {want::fail("cli_rate_limited")}},
      {"model, third attempt", retry(R"("model_not_found")", 3), {want::fail("model_unavailable")}},
      {"login at once", retry(R"("authentication_failed")", 1), {want::fail("cli_logged_out")}},
      {"outside the table", retry(R"("overloaded_error")", 9), {}},
      {"not a string", retry(R"({"type":"rate_limit"})", 9), {}},
      {"a list", retry(R"(["rate_limit"])", 9), {}},
      {"a number", retry("5", 9), {}},
      {"true", retry("true", 9), {}},
      {"null", retry("null", 9), {}},
      {"no attempt", R"({"type":"system","subtype":"api_retry","error":"rate_limit"})", {}},
      {"attempt with a fraction",
       R"({"type":"system","subtype":"api_retry","attempt":2.0,"error":"rate_limit"})",
       {}},
  });
}

TEST(ClaudeParser, RateLimitEvents) {
  run({
      {"rejected",
       R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1}})",
       {want::fail("cli_rate_limited")}},
      {"allowed", R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed"}})", {}},
      {"warning",
       R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning"}})",
       {}},
  });
}

TEST(ClaudeParser, LinesItCannotReadGiveNothing) {
  run({
      {"not JSON", "hello\n", {}},
      {"cut off", R"({"type":"result","is_error":false)", {}},
      {"an array", R"([{"type":"result"}])", {}},
      {"null", "null\n", {}},
      {"a blank line", "\n", {}},
      {"a type that is no text", R"({"type":5})", {}},
      {"an unknown type", R"({"type":"control_request"})", {}},
      {"a member of the wrong type elsewhere", R"({"type":"result","tools":"Read"})", {}},
      {"an event that is no object", R"({"type":"stream_event","event":"x"})", {}},
      {"is_error as text", R"({"type":"result","is_error":"false"})", {}},
  });
}

TEST(ClaudeParser, LongLinesReadAsShortOnes) {
  // A tool result of megabytes is passed by undecoded; a text that is read is decoded whole,
  // its escapes, invalid UTF-8 and lone surrogates as in a short line.
  const std::string page = PageText(5 << 20);
  auto toolResult = [](std::string_view text, std::string_view after = "") {
    return user(R"([{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":)" +
                std::string(text) + "}]" + std::string(after) + "}]");
  };
  auto streamed = [](std::string_view text) {
    return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
           std::string(text) + "}}}\n";
  };
  const struct {
    std::string name;
    std::string line;
    Outs want;
  } cases[] = {
      {"a tool result of megabytes", toolResult(Quoted(page)), {want::toolEnd(true)}},
      {"its error after the text",
       toolResult(Quoted(page), R"(,"is_error":true)"),
       {want::toolEnd(false)}},
      {"invalid UTF-8 and a lone surrogate in a text passed by",
       toolResult("\"a\xff\\ud800b" + Quoted(page).substr(1)),
       {want::toolEnd(true)}},
      {"a foreign tool after a long text",
       assistant(R"([{"type":"text","text":)" + Quoted(page) +
                 R"(},{"type":"tool_use","name":"Bash"}])"),
       {want::violation("도구 Bash")}},
      {"the long texts of an API error are its detail",
       assistant(R"([{"type":"text","text":)" + Quoted(page) + R"(},{"type":"text","text":"end"}])",
                 R"(,"error":"rate_limit")"),
       {want::fail("cli_rate_limited", page + " end")}},
      {"a long streamed piece", streamed(Quoted(page)), {want::delta(page)}},
      {"invalid UTF-8 and lone surrogates in a text that is read",
       streamed("\"a\xff\\ud800b\\udc00\\ud83d\\ude00\""),
       {want::delta("a\uFFFD\uFFFDb\uFFFD😀")}},
      {"a failure's long text",
       R"({"type":"result","is_error":true,"result":)" + Quoted(page) + "}",
       {want::fail("internal", page)}},
  };
  for (const auto& c : cases) {
    claudeParser copying("ko");
    claudeParser inPlace("ko");
    EXPECT_TRUE(ReadsAs(copying, inPlace, c.line, c.want)) << c.name;
  }
}

TEST(ClaudeParser, WhatTheParserPassesByIsNotChecked) {
  // Faults in members no reader names, and in a text never decoded, leave the line readable;
  // in what is read they make it give nothing.
  run({
      {"a fault in a member passed by",
       R"({"type":"result","is_error":false,"skipped":[1e400,"\q",tru,{]}})",
       {want::end()}},
      {"a broken escape in a text not wanted",
       R"({"type":"result","is_error":false,"result":"\q"})",
       {want::end()}},
      {"a broken escape in a text wanted",
       R"({"type":"result","is_error":true,"result":"\q"})",
       {}},
      {"a malformed literal where a flag is read", R"({"type":"result","is_error":tru})", {}},
      {"a malformed null where a flag is read", R"({"type":"result","is_error":nul})", {}},
      {"a second value after the line's", R"({"type":"result"} {"type":"result"})", {}},
  });
}

TEST(ClaudeParser, MemberNamesMatchWithoutCaseAndSpaceDoesNotMatter) {
  run({
      {"upper-case names",
       R"({"TYPE":"stream_event","Event":{"Type":"content_block_delta","DELTA":{"type":"text_delta","Text":"Hi"}}})",
       {want::delta("Hi")}},
      {"the last of names equal but for case wins",
       R"({"type":"result","is_error":false,"Is_Error":true})",
       {want::fail("internal")}},
      {"the last of equal names wins", R"({"type":"user","type":"result"})", {want::end()}},
      {"null leaves a member as it was", R"({"type":"result","type":null})", {want::end()}},
      {"white space and CRLF", "  \t{\"type\":\"result\"}  \r\n", {want::end()}},
      {"invalid UTF-8 is read as replacement characters",
       std::string(
           R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a)") +
           "\xff" + R"(b"}}})",
       {want::delta("a\xEF\xBF\xBD"
                    "b")}},
  });
}

TEST(ClaudeParser, HandwrittenTurn) {
  auto text = fsx::ReadFile(AGENT_TESTDATA "/claude_turn.jsonl", 1 << 20);
  ASSERT_TRUE(text) << text.error().Text();
  claudeParser p("en");
  EXPECT_EQ(ParseOutput(p, *text),
            (Outs{
                want::delta("I'll open "),
                want::delta("the shop."),
                want::start("chrome_navigate", "Opening shop.example.com"),
                want::toolEnd(true),
                want::start("chrome_click_element", "Clicked: Add to cart"),
                want::toolEnd(false),
                want::delta("Added."),
                want::end(Usage{.In = 1200, .CW = 300, .CR = 4000, .Out = 85}),
            }));
}

TEST(NewUUID, VersionAndVariantOnEveryDraw) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = newUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_NE(std::string_view("0123456789abcdef").find(id[k]), std::string_view::npos) << id;
      }
    }
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(ClassifyClaudeText, Order) {
  EXPECT_EQ(classifyClaudeText("Claude AI usage limit reached"), "cli_rate_limited");
  EXPECT_EQ(classifyClaudeText("Rate Limit exceeded"), "cli_rate_limited");
  EXPECT_EQ(classifyClaudeText("5-hour limit reached"), "cli_rate_limited");
  EXPECT_EQ(classifyClaudeText("Invalid API key, and usage limit"), "cli_logged_out");
  EXPECT_EQ(classifyClaudeText(""), "internal");
}

}  // namespace
}  // namespace pelmora::agent
