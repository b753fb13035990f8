#include "internal/agent/codex_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/agent/test_outs.h"
#include "internal/fsx/fsx.h"

namespace pelmora::agent {
namespace {

// Feeds lines to one parser and gives each line's outputs.
struct Step {
  std::string line;
  Outs want;
};

void run(std::string_view name, const std::vector<Step>& steps, std::string lang = "ko") {
  codexParser p(std::move(lang));
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(p.line(steps[i].line), steps[i].want) << name << ", line " << i + 1 << "\n"
                                                    << steps[i].line;
  }
}

std::string item(std::string_view kind, std::string_view body) {
  return R"({"type":")" + std::string(kind) + R"(","item":{)" + std::string(body) + "}}\n";
}

std::string call(std::string_view kind, std::string_view id, std::string_view server,
                 std::string_view tool, std::string_view status,
                 std::string_view args = R"({"url":"https://a.example/"})") {
  return item(kind, R"("id":")" + std::string(id) + R"(","type":"mcp_tool_call","server":")" +
                        std::string(server) + R"(","tool":")" + std::string(tool) +
                        R"(","arguments":)" + std::string(args) + R"(,"status":")" +
                        std::string(status) + R"(")");
}

TEST(CodexParser, ErrorsAndTurnLines) {
  run("errors",
      {
          {R"({"type":"error","message":"Reconnecting... 2/5"})", {}},
          {R"({"type":"error","message":"stream RECONNECTING soon"})", {}},
          {R"({"type":"error","message":"You've hit your usage limit. Try again later."})",
           {want::fail("cli_rate_limited", "You've hit your usage limit. Try again later.")}},
          {R"({"type":"error","message":"401 Unauthorized"})",
           {want::fail("cli_logged_out", "401 Unauthorized")}},
          {R"({"type":"error","message":"429 and unauthorized"})",
           {want::fail("cli_rate_limited", "429 and unauthorized")}},
          {R"({"type":"error","message":"stream closed"})",
           {want::fail("internal", "stream closed")}},
          {R"({"type":"error"})", {want::fail("internal")}},
          {R"({"type":"turn.failed","error":{"message":"Quota exceeded"}})",
           {want::fail("cli_rate_limited", "Quota exceeded")}},
          {R"({"type":"turn.failed","error":{"message":"Please sign in again"}})",
           {want::fail("cli_logged_out", "Please sign in again")}},
          {R"({"type":"turn.failed"})", {want::fail("internal")}},
          {R"({"type":"turn.failed","error":"boom"})", {}},
          {R"({"type":"thread.started","thread_id":""})", {}},
          {R"({"type":"thread.started","thread_id":"th-1"})", {want::session("th-1")}},
          {R"({"type":"turn.started"})", {}},
          {R"({"type":"turn.completed","usage":{"input_tokens":5}})", {want::end()}},
          {R"({"type":"turn.completed","message":7})", {}},
          {"not json\n", {}},
          {R"(["turn.completed"])", {}},
          {R"({"TYPE":"Turn.completed"})", {}},
          {R"({"TYPE":"turn.completed"})", {want::end()}},
      });
}

TEST(CodexParser, AgentMessagesAreJoinedByAnEmptyLine) {
  run("messages", {
                      {item("item.started", R"("id":"m1","type":"agent_message","text":"")"), {}},
                      {item("item.updated", R"("id":"m1","type":"agent_message","text":"A")"), {}},
                      {item("item.completed", R"("id":"m0","type":"agent_message","text":"")"), {}},
                      {item("item.completed", R"("id":"m1","type":"agent_message","text":"A")"),
                       {want::delta("A")}},
                      {item("item.completed", R"("id":"m2","type":"agent_message","text":"")"), {}},
                      {item("item.completed", R"("id":"m3","type":"agent_message","text":"B")"),
                       {want::delta("\n\nB")}},
                      {item("item.completed", R"("id":"m4","type":"agent_message","text":"C")"),
                       {want::delta("\n\nC")}},
                  });
}

TEST(CodexParser, ToolCallsStartOnceAndEndOnCompletion) {
  run("started, updated, completed",
      {
          {call("item.started", "c1", "pelmora", "chrome_navigate", "in_progress"),
           {want::start("chrome_navigate", "a.example 여는 중")}},
          {call("item.updated", "c1", "pelmora", "chrome_navigate", "in_progress"), {}},
          {call("item.completed", "c1", "pelmora", "chrome_navigate", "completed"),
           {want::toolEnd(true)}},
          {call("item.completed", "c2", "pelmora", "chrome_navigate", "failed"),
           {want::start("chrome_navigate", "a.example 여는 중"), want::toolEnd(false)}},
          {call("item.completed", "c2", "pelmora", "chrome_navigate", "completed"),
           {want::toolEnd(true)}},
          {call("item.completed", "c3", "pelmora", "desktop_app", "",
                R"({"action":"launch","app":"Numbers"})"),
           {want::start("desktop_app", "Numbers 여는 중"), want::toolEnd(false)}},
          {call("item.started", "c4", "pelmora", "chrome_navigate", "in_progress",
                R"("{\"url\":\"x\"}")"),
           {want::start("chrome_navigate", "페이지 새로 고치는 중")}},
          {call("item.started", "c5", "pelmora", "chrome_navigate", "in_progress", "null"),
           {want::start("chrome_navigate", "페이지 새로 고치는 중")}},
          {item("item.started",
                R"("id":"c6","type":"mcp_tool_call","server":"pelmora","tool":"chrome_history")"),
           {want::start("chrome_history", "방문 기록 찾는 중")}},
      });
  run("English summaries",
      {{call("item.started", "c1", "pelmora", "chrome_navigate", "in_progress"),
        {want::start("chrome_navigate", "Opening a.example")}}},
      "en");
}

TEST(CodexParser, GuardOnItemKindsAndServers) {
  run("allowed kinds",
      {
          {item("item.completed", R"("id":"r","type":"reasoning","text":"thinking")"), {}},
          {item("item.started", R"("id":"t","type":"todo_list")"), {}},
          {item("item.completed", R"("id":"e","type":"error","message":"x")"), {}},
          {call("item.started", "k1", "codex", "read_mcp_resource", "in_progress"), {}},
          {call("item.completed", "k1", "codex", "read_mcp_resource", "completed"), {}},
          {call("item.completed", "k2", "codex", "list_mcp_resources", "completed"), {}},
          {call("item.completed", "k3", "codex", "list_mcp_resource_templates", "completed"), {}},
      });
  run("violations",
      {
          {call("item.started", "x1", "codex", "apply_patch", "in_progress"),
           {want::violation("다른 MCP codex")}},
          {call("item.started", "x2", "github", "list_repos", "in_progress"),
           {want::violation("다른 MCP github")}},
          {call("item.started", "x3", "Pelmora", "chrome_navigate", "in_progress"),
           {want::violation("다른 MCP Pelmora")}},
          {call("item.started", "x4", "", "chrome_navigate", "in_progress"),
           {want::violation("다른 MCP ")}},
          {item("item.started", R"("id":"x5","type":"command_execution","command":"ls")"),
           {want::violation("항목 command_execution")}},
          {item("item.updated", R"("id":"x5","type":"command_execution","command":"ls")"),
           {want::violation("항목 command_execution")}},
          {item("item.completed", R"("id":"x5","type":"command_execution","exit_code":0)"),
           {want::violation("항목 command_execution")}},
          {item("item.started", R"("id":"x6","type":"web_search")"),
           {want::violation("항목 web_search")}},
          {item("item.started", R"("id":"x7")"), {want::violation("항목 ")}},
          {R"({"type":"item.started"})", {want::violation("항목 ")}},
          {R"({"type":"item.started","item":"x"})", {}},
          {item("item.started", R"("id":7,"type":"command_execution")"), {}},
      });
}

TEST(CodexParser, LongLinesReadAsShortOnes) {
  // A reply of megabytes is decoded whole into its text; what no reader names, or a kind of
  // item that is not shown, is passed by undecoded.
  const std::string page = PageText(5 << 20);
  auto reply = [](std::string_view id, std::string_view text) {
    return item("item.completed", R"("id":")" + std::string(id) +
                                      R"(","type":"agent_message","text":)" + std::string(text));
  };
  const struct {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"two long replies",
       {{reply("m1", Quoted(page)), {want::delta(page)}},
        {reply("m2", Quoted(page)), {want::delta("\n\n" + page)}}}},
      {"invalid UTF-8 and lone surrogates in a reply",
       {{reply("m1", "\"a\xff\\ud800b\\udc00\\ud83d\\ude00\""),
         {want::delta("a\uFFFD\uFFFDb\uFFFD😀")}}}},
      {"a long reasoning text and a long result are passed by",
       {{item("item.completed", R"("id":"r","type":"reasoning","text":)" + Quoted(page)), {}},
        {call("item.completed", "c1", "pelmora", "chrome_navigate", "completed",
              R"({"url":"https://a.example/","note":)" + Quoted(page) + "}") +
             "",
         {want::start("chrome_navigate", "a.example 여는 중"), want::toolEnd(true)}}}},
      {"a broken escape in a reply gives nothing, and the next reply is the first",
       {{reply("m1", R"("a\qb")"), {}}, {reply("m2", R"("ok")"), {want::delta("ok")}}}},
  };
  for (const auto& c : cases) {
    codexParser copying("ko");
    codexParser inPlace("ko");
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_TRUE(ReadsAs(copying, inPlace, c.steps[i].line, c.steps[i].want))
          << c.name << ", line " << i + 1;
    }
  }
}

TEST(CodexParser, HandwrittenTurn) {
  auto text = fsx::ReadFile(AGENT_TESTDATA "/codex_turn.jsonl", 1 << 20);
  ASSERT_TRUE(text) << text.error().Text();
  codexParser p("ko");
  EXPECT_EQ(ParseOutput(p, *text),
            (Outs{
                want::session("0199a213-81c0-7800-8aa1-bbab2a035a53"),
                want::start("chrome_navigate", "shop.example.com 여는 중"),
                want::toolEnd(true),
                want::delta("The shop is open."),
                want::start("chrome_click_element", "버튼 누름: Add to cart"),
                want::toolEnd(false),
                want::delta("\n\nI could not add it."),
                want::end(),
            }));
}

TEST(ClassifyCodex, Order) {
  const std::pair<std::string, std::string> cases[] = {
      {"You've hit your usage limit", "cli_rate_limited"},
      {"Rate limit reached for requests", "cli_rate_limited"},
      {"unexpected status 429 Too Many Requests", "cli_rate_limited"},
      {"insufficient_quota", "cli_rate_limited"},
      {"Weekly LIMIT REACHED", "cli_rate_limited"},
      {"unexpected status 401", "cli_logged_out"},
      {"Unauthorized: token expired", "cli_logged_out"},
      {"Not logged in", "cli_logged_out"},
      {"run `codex login`", "cli_logged_out"},
      {"Please Sign In", "cli_logged_out"},
      {"401 and quota", "cli_rate_limited"},
      {"sandbox denied", "internal"},
      {"", "internal"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(classifyCodex(text), code) << text;
}

}  // namespace
}  // namespace pelmora::agent
