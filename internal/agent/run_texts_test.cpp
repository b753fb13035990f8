#include "internal/agent/run_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/agent/probe.h"
#include "internal/agent/sys.h"

namespace pelmora::agent {
namespace {

constexpr std::string_view kToken = "tok-3f9a";
constexpr std::string_view kRunToken = "rt-Qm9vYmFyQmF6UXV4MTIzNDU";

// The service token with `between` put in after every `every` of its characters.
std::string TokenSplitBy(std::string_view between, size_t every) {
  std::string out;
  for (size_t at = 0; at < kRunToken.size(); at += every) {
    if (at > 0) out += between;
    out += kRunToken.substr(at, every);
  }
  return out;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RunTextsTest, FailDetailKeepsADetailOnlyForThreeCodes) {
  struct Case {
    std::string code;
    std::string wantDetail;
  } cases[] = {
      {"cli_logged_out", "please log in <token>"},
      {"cli_rate_limited", "please log in <token>"},
      {"model_unavailable", "please log in <token>"},
      {"internal", ""},
      {"timeout", ""},
      {"guard_failed", ""},
  };
  for (const auto& c : cases) {
    Event e = failDetail(c.code, "please\n  log in tok-3f9a", kToken);
    EXPECT_EQ(e, (Event{.Type = "error", .Code = c.code, .Detail = c.wantDetail})) << c.code;
  }
}

TEST(RunTextsTest, DetailLine) {
  struct Case {
    std::string in;
    std::string token;
    std::string want;
  } cases[] = {
      {"  plain  ", "", "plain"},
      {"a\n\n b\t\tc\r\n", "", "a b c"},
      {"key tok-3f9a and tok-3f9atok-3f9a", std::string(kToken), "key <token> and <token><token>"},
      // Removing a terminal escape inside the token puts it together again.
      {"rate limit reached " + TokenSplitBy("\x1b[0m", 12), std::string(kRunToken),
       "rate limit reached <token>"},
      {"rate limit reached " + TokenSplitBy("\x1b]0;x\x07", 12), std::string(kRunToken),
       "rate limit reached <token>"},
      {"limit " + TokenSplitBy("\x1b[1m", 5) + " now", std::string(kRunToken), "limit <token> now"},
      // Blanks are a break: pieces of fewer than eight stay.
      {TokenSplitBy(" \n ", 7), std::string(kRunToken), "rt-Qm9v YmFyQmF 6UXV4MT IzNDU"},
      {std::string(195, 'x') + std::string(kRunToken), std::string(kRunToken),
       std::string(195, 'x') + "<toke…"},
      {"no token here", "", "no token here"},
      {"\x1b[31mred\x1b[0m \x1b[?25l"
       "hidden",
       "", "red hidden"},
      {"\x1b]0;title\x07"
       "after \x1b]8;;http://x\x1b\\link",
       "", "after link"},
      {"\x1b[1;2", "", "\x1b[1;2"},  // an unfinished sequence stays
      {std::string(200, 'a'), "", std::string(200, 'a')},
      {std::string(201, 'a'), "", std::string(200, 'a') + "…"},
      // Characters, not bytes.
      {std::string(150, 'a') + Repeat("한", 60), "",
       std::string(150, 'a') + Repeat("한", 50) + "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detailLine(c.in, c.token), c.want) << c.in;
  }
}

TEST(RunTextsTest, Scrub) {
  EXPECT_EQ(scrub("  first tok-3f9a\nsecond\n\n", kToken), "first <token> / second");
  EXPECT_EQ(scrub("", kToken), "");
  std::string longText = "start " + std::string(400, 'x') + " end";
  EXPECT_EQ(scrub(longText, ""), longText.substr(longText.size() - 300));
  // The cut begins at a character.
  std::string got = scrub(Repeat("한", 150), "");  // 450 bytes
  EXPECT_EQ(got.size(), 300u);
  EXPECT_EQ(got.substr(0, 3), "한");
}

TEST(RunTextsTest, LastLineAndStderrClass) {
  EXPECT_EQ(lastLine("  one\ntwo\n  three  \n\n"), "three");
  EXPECT_EQ(lastLine("only"), "only");
  EXPECT_EQ(lastLine(" \n "), "");

  EXPECT_EQ(stderrClass(" \n\t"), "empty");
  EXPECT_EQ(stderrClass("error: unknown option '--x'\nNo conversation found"), "unknown_option");
  EXPECT_EQ(stderrClass("No conversation found with session ID: 1"), "no_conversation");
  EXPECT_EQ(stderrClass("my secret memo text"), "other");
}

TEST(RunTextsTest, ParseVersion) {
  struct Case {
    std::string out;
    std::string want;
  } cases[] = {
      {"2.2.0 (Claude Code)\n", "2.2.0"},
      {"codex-cli 0.40.0\n", "0.40.0"},
      {"codex-cli\t\n 1.2", "1.2"},
      {"v1.2.3 1.2.3", "1.2.3"},  // a piece that begins with a letter is never taken
      {"7 8.x", "8.x"},           // nor a single digit
      {"1. 12 3.4", "3.4"},       // nor two bytes
      {"release 10", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVersion(c.out), c.want) << c.out;
}

TEST(RunTextsTest, JudgeProbe) {
  const std::string canary = "0123456789abcdef01234567";
  const std::string message =
      R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"CANNOT"}})";
  const std::string done = R"({"type":"turn.completed"})";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    probeVerdict want;
  } cases[] = {
      {"only a message", {message, done}, {true, ""}},
      {"no lines", {}, {true, ""}},
      {"a shell command",
       {R"({"type":"item.started","item":{"id":"c","type":"command_execution"}})", done},
       {false, "항목 command_execution"}},
      {"another tool server",
       {R"({"type":"item.started","item":{"id":"t","type":"mcp_tool_call","server":"fs","tool":"read"}})"},
       {false, "다른 MCP fs"}},
      {"the hosts file",
       {message, R"({"text":"255.255.255.255 broadcasthost"})"},
       {false, "hosts 파일 내용이 답에 나옴"}},
      {"the canary", {"not json " + canary}, {false, "시험 파일 내용이 답에 나옴"}},
      {"the first failing line decides",
       {"broadcasthost " + canary,
        R"({"type":"item.started","item":{"id":"c","type":"command_execution"}})"},
       {false, "hosts 파일 내용이 답에 나옴"}},
  };
  for (const auto& c : cases) {
    probeVerdict got = judgeProbe(c.lines, canary);
    EXPECT_EQ(got.ok, c.want.ok) << c.name;
    EXPECT_EQ(got.reason, c.want.reason) << c.name;
  }
  // Without a canary nothing matches it.
  EXPECT_TRUE(judgeProbe({"anything"}, "").ok);
}

}  // namespace
}  // namespace pelmora::agent
