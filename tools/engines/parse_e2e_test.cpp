// Runs the built pelmora-engines on engine output and argument lists.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/agent/codex_flags_fixture.h"
#include "internal/base/json.h"
#include "internal/fsx/fsx.h"
#include "internal/proc/proc.h"

namespace pelmora::engines {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

proc::RunResult Engines(std::vector<std::string> args, std::string input = {}) {
  auto r = proc::Run({.path = ENGINES_PROGRAM,
                      .args = std::move(args),
                      .input = proc::Input::kText,
                      .input_text = std::move(input)},
                     {.timeout = 30s});
  EXPECT_TRUE(r) << base::ErrorText(r);
  return r ? *r : proc::RunResult{};
}

TEST(EnginesParse, ClaudeStream) {
  const std::string stream =
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi <b>"}}})"
      "\n"
      "\n"
      "not json\n"
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"mcp__pelmora__chrome_navigate","input":{"url":"https://a.example:8080/x"}},{"type":"tool_use","name":"mcp__pelmora__desktop_get","input":{}}]}})"
      "\n"
      R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":true},{"type":"tool_result"}]}})"
      "\r\n"
      R"({"type":"system","subtype":"init","tools":["mcp__pelmora__x","Read"]})"
      "\n"
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})"
      "\n"
      R"({"type":"result","is_error":true,"result":"Please run /login","usage":{"input_tokens":1,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"output_tokens":4}})";
  proc::RunResult r = Engines({"parse", "claude", "--lang", "en"}, stream);
  EXPECT_TRUE(r.status.Success()) << r.status.Text() << r.err;
  EXPECT_EQ(
      r.out,
      R"({"line":1,"event":{"type":"text_delta","text":"Hi \u003cb\u003e"}})"
      "\n"
      R"({"line":4,"event":{"type":"tool_start","name":"chrome_navigate","summary":"Opening a.example:8080"}})"
      "\n"
      R"({"line":4,"event":{"type":"tool_start","name":"desktop_get","summary":"Checking"}})"
      "\n"
      R"({"line":5,"event":{"type":"tool_end","ok":false}})"
      "\n"
      R"({"line":5,"event":{"type":"tool_end","ok":true}})"
      "\n"
      R"({"line":6,"violation":"init 도구 Read"})"
      "\n"
      R"({"line":7,"fail":"cli_rate_limited"})"
      "\n"
      R"({"line":8,"fail":"cli_logged_out","detail":"Please run /login","usage":{"in":1,"cw":2,"cr":3,"out":4}})"
      "\n");
  EXPECT_EQ(r.err, "");

  // Korean is the default language; an ended turn without counts has no usage.
  r = Engines(
      {"parse", "claude"},
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"mcp__pelmora__desktop_get"}]}})"
      "\n"
      R"({"type":"result","is_error":false})"
      "\n");
  EXPECT_EQ(
      r.out,
      R"({"line":1,"event":{"type":"tool_start","name":"desktop_get","summary":"확인하는 중"}})"
      "\n"
      R"({"line":2,"end":true})"
      "\n");
}

TEST(EnginesParse, CodexStreamKeepsStateAcrossLines) {
  const std::string stream =
      R"({"type":"thread.started","thread_id":"th-1"})"
      "\n"
      R"({"type":"error","message":"Reconnecting... 1/5"})"
      "\n"
      R"({"type":"item.completed","item":{"id":"a","type":"agent_message","text":"A"}})"
      "\n"
      R"({"type":"item.completed","item":{"id":"c","type":"mcp_tool_call","server":"pelmora","tool":"chrome_history","arguments":{},"status":"completed"}})"
      "\n"
      R"({"type":"item.completed","item":{"id":"b","type":"agent_message","text":"B"}})"
      "\n"
      R"({"type":"item.started","item":{"id":"x","type":"command_execution"}})"
      "\n"
      R"({"type":"turn.failed","error":{"message":"429 Too Many Requests"}})"
      "\n"
      R"({"type":"turn.completed"})";
  proc::RunResult r = Engines({"parse", "codex", "--lang=ko"}, stream);
  EXPECT_TRUE(r.status.Success()) << r.err;
  EXPECT_EQ(
      r.out,
      R"({"line":1,"session":"th-1"})"
      "\n"
      R"({"line":3,"event":{"type":"text_delta","text":"A"}})"
      "\n"
      R"({"line":4,"event":{"type":"tool_start","name":"chrome_history","summary":"방문 기록 찾는 중"}})"
      "\n"
      R"({"line":4,"event":{"type":"tool_end","ok":true}})"
      "\n"
      R"({"line":5,"event":{"type":"text_delta","text":"\n\nB"}})"
      "\n"
      R"({"line":6,"violation":"항목 command_execution"})"
      "\n"
      R"({"line":7,"fail":"cli_rate_limited","detail":"429 Too Many Requests"})"
      "\n"
      R"({"line":8,"end":true})"
      "\n");
}

TEST(EnginesParse, HandwrittenTurnsAndEmptyInput) {
  for (const char* engine : {"claude", "codex"}) {
    proc::RunResult r = Engines({"parse", engine}, "");
    EXPECT_TRUE(r.status.Success());
    EXPECT_EQ(r.out, "");
  }
  auto turn = fsx::ReadFile(AGENT_TESTDATA "/claude_turn.jsonl", 1 << 20);
  ASSERT_TRUE(turn);
  proc::RunResult r = Engines({"parse", "claude", "--lang", "en"}, *turn);
  EXPECT_TRUE(r.status.Success()) << r.err;
  EXPECT_EQ(
      r.out,
      R"({"line":4,"event":{"type":"text_delta","text":"I'll open "}})"
      "\n"
      R"({"line":5,"event":{"type":"text_delta","text":"the shop."}})"
      "\n"
      R"({"line":9,"event":{"type":"tool_start","name":"chrome_navigate","summary":"Opening shop.example.com"}})"
      "\n"
      R"({"line":10,"event":{"type":"tool_end","ok":true}})"
      "\n"
      R"({"line":11,"event":{"type":"tool_start","name":"chrome_click_element","summary":"Clicked: Add to cart"}})"
      "\n"
      R"({"line":12,"event":{"type":"tool_end","ok":false}})"
      "\n"
      R"({"line":13,"event":{"type":"text_delta","text":"Added."}})"
      "\n"
      R"({"line":15,"end":true,"usage":{"in":1200,"cw":300,"cr":4000,"out":85}})"
      "\n");
}

TEST(EnginesParse, BadArgumentsExitWithTwo) {
  for (std::vector<std::string> args : {std::vector<std::string>{"parse"},
                                        {"parse", "gemini"},
                                        {"parse", "claude", "--lang", "fr"},
                                        {"parse", "claude", "--lang"},
                                        {"parse", "codex", "extra"},
                                        {},
                                        {"bogus"}}) {
    proc::RunResult r = Engines(args);
    EXPECT_EQ(r.status.code, 2) << testing::PrintToString(args);
    EXPECT_THAT(r.err, HasSubstr("usage: pelmora-engines")) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
  }
}

std::vector<std::string> ArgsOf(const proc::RunResult& r) {
  EXPECT_TRUE(r.status.Success()) << r.err;
  EXPECT_TRUE(r.out.ends_with("]\n")) << r.out;
  auto list = base::json::Decode<std::vector<std::string>>(r.out);
  EXPECT_TRUE(list) << r.out;
  return list ? *list : std::vector<std::string>{};
}

TEST(EnginesCodexArgs, NewAndResumedSessions) {
  std::vector<std::string> got =
      ArgsOf(Engines({"codex-args", "--work", "/w/engines/work", "--mcp-url",
                      "https://api.example/mcp/r1", "--model", "gpt-x"}));
  std::vector<std::string> want = {
      "exec", "--json", "-s", "read-only", "--skip-git-repo-check", "-C", "/w/engines/work"};
  for (const std::string& f : agent::testing::CodexFlags()) want.push_back(f);
  for (const char* a :
       {"-c", R"(mcp_servers.pelmora.url="https://api.example/mcp/r1")", "-m", "gpt-x", "-"}) {
    want.push_back(a);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 52u);

  got = ArgsOf(Engines({"codex-args", "--work", "/w", "--mcp-url", "https://api.example/mcp/r2",
                        "--resume", "th-1", "--image", "/tmp/pelmora-img-x/img-1.png"}));
  want = {"exec", "resume", "--json", "--skip-git-repo-check", "-c", R"(sandbox_mode="read-only")"};
  for (const std::string& f : agent::testing::CodexFlags()) want.push_back(f);
  for (const char* a : {"-c", R"(mcp_servers.pelmora.url="https://api.example/mcp/r2")",
                        "--image=/tmp/pelmora-img-x/img-1.png", "th-1", "-"}) {
    want.push_back(a);
  }
  EXPECT_EQ(got, want);
}

TEST(EnginesCodexArgs, AnAddressWithQuotesAndAmpersandsStaysOneValue) {
  proc::RunResult r =
      Engines({"codex-args", "--work", "/w", "--mcp-url", R"(https://api.example/mcp?a="1"&b=2)"});
  std::vector<std::string> got = ArgsOf(r);
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got[46], R"(mcp_servers.pelmora.default_tools_approval_mode="approve")");
  EXPECT_EQ(got[47], "-c");
  EXPECT_EQ(got[48], R"(mcp_servers.pelmora.url="https://api.example/mcp?a=\"1\"&b=2")");
  EXPECT_EQ(got[49], "-");
}

TEST(EnginesCodexArgs, BadArgumentsExitWithTwo) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"codex-args"},
        {"codex-args", "--work", "/w"},
        {"codex-args", "--mcp-url", "u"},
        {"codex-args", "--work", "/w", "--mcp-url"},
        {"codex-args", "--work", "/w", "--mcp-url", "u", "--bogus", "x"}}) {
    proc::RunResult r = Engines(args);
    EXPECT_EQ(r.status.code, 2) << testing::PrintToString(args);
    EXPECT_THAT(r.err, HasSubstr("usage: pelmora-engines codex-args"));
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace pelmora::engines
