// The texts the status checker makes: update reports, log-in commands, elapsed times, quoted
// values, and how Claude Code's status answer is read.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/agent/checker.h"
#include "internal/base/text.h"

namespace pelmora::agent {
namespace {

using namespace std::chrono_literals;

TEST(CheckerTextsTest, UpdateReportKeepsTheEndOfOutputAndErrorAtACharacterBoundary) {
  EXPECT_EQ(updateTail("", ""), "");
  EXPECT_EQ(updateTail("  \n", " \t"), "");
  EXPECT_EQ(updateTail("\n updated to 2.3.0 \n", ""), "updated to 2.3.0");
  EXPECT_EQ(updateTail("", "\nwarning\n"), "warning");
  EXPECT_EQ(updateTail(" done\n", " careful \n"), "done\ncareful");
  // A tail cut inside "é" (C3 A9) and "가" (EA B0 80): the broken bytes go.
  EXPECT_EQ(updateTail("out", "\xA9 fine"), "out\nfine");
  EXPECT_EQ(updateTail("out", "\xB0\x80가"), "out\n가");

  // 3000 bytes of progress and a short error: the last 2048 bytes of the whole.
  std::string progress;
  for (int i = 0; i < 428; ++i) progress += "진행 ";  // 3-byte characters and blanks
  progress += "done";
  ASSERT_EQ(progress.size(), 3000u);
  const std::string report = updateTail(progress, "error: disk full\n");
  const std::string whole = std::string(base::text::TrimSpace(progress)) + "\nerror: disk full";
  EXPECT_LE(report.size(), kUpdateReportMax);
  EXPECT_TRUE(whole.ends_with(report));
  EXPECT_EQ(report, std::string(base::text::TailBytes(whole, kUpdateReportMax)));
  EXPECT_TRUE(base::text::IsValidUTF8(report));
  EXPECT_GE(report.size(), kUpdateReportMax - 3) << "only a broken character goes";
  EXPECT_TRUE(report.ends_with("\nerror: disk full"));

  const std::string exact(kUpdateReportMax, 'x');
  EXPECT_EQ(updateTail(exact, ""), exact);
  EXPECT_EQ(updateTail(exact + "y", ""), exact.substr(1) + "y");
}

TEST(CheckerTextsTest, LoginCommandQuotesTheFolderForAShell) {
  Paths p = layout("/Users/o'neil/Library/Pelmora/engines");
  EXPECT_EQ(LoginCommand("darwin", "claude", p),
            "CLAUDE_CONFIG_DIR='/Users/o'\\''neil/Library/Pelmora/engines/claude' claude auth "
            "login");
  EXPECT_EQ(LoginCommand("darwin", "codex", p),
            "CODEX_HOME='/Users/o'\\''neil/Library/Pelmora/engines/codex' codex login");
  p = layout("/tmp/e");
  EXPECT_EQ(LoginCommand("darwin", "other", p),
            "CLAUDE_CONFIG_DIR='/tmp/e/claude' claude auth login");
  EXPECT_EQ(LoginCommand("windows", "codex", p), "CODEX_HOME='/tmp/e/codex' codex login")
      << "only the macOS form is built";
}

TEST(CheckerTextsTest, ElapsedTimeInWholeSecondsWithUnitLetters) {
  const struct {
    base::Duration d;
    std::string text;
  } cases[] = {
      {0s, "0s"},     {499ms, "0s"},         {500ms, "1s"}, {5s, "5s"},
      {5400ms, "5s"}, {59s + 600ms, "1m0s"}, {65s, "1m5s"}, {3599s, "59m59s"},
      {1h, "1h0m0s"}, {1h + 61s, "1h1m1s"},  {-3s, "0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elapsedText(c.d), c.text) << c.d.count();
  }
}

TEST(CheckerTextsTest, QuotedEscapesWhatIsNotPlainlyPrintable) {
  EXPECT_EQ(quotedText("claude_update"), "\"claude_update\"");
  EXPECT_EQ(quotedText(""), "\"\"");
  EXPECT_EQ(quotedText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quotedText("tab\tnl\ncr\r"), "\"tab\\tnl\\ncr\\r\"");
  EXPECT_EQ(quotedText(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(quotedText("제미니 é"), "\"제미니 é\"");
  EXPECT_EQ(quotedText("\xff"), "\"\\xff\"");
  EXPECT_EQ(quotedText("nb\u00a0sp\u200b"), "\"nb\\u00a0sp\\u200b\"");
}

TEST(CheckerTextsTest, ClaudeStatusAnswerIsItsLoggedInMemberElseTheExitStatus) {
  const struct {
    std::string out;
    int status;
    bool loggedIn;
  } cases[] = {
      {R"({"loggedIn":true,"authMethod":"claude.ai"})", 0, true},
      {R"({"loggedIn":false})", 0, false},
      {R"({"loggedIn":true})", 1, true},
      {"{\"LOGGEDIN\":false}\n", 0, false},
      {"Logged in as someone@example.com\n", 0, true},
      {"Not logged in\n", 1, false},
      {R"({"loggedIn":"yes"})", 1, false},
      {R"({"loggedIn":null})", 0, true},
      {R"({"other":1})", 2, false},
      {"[true]", 0, true},
      {"", 0, true},
      {"", -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claudeLoggedIn(c.out, c.status), c.loggedIn) << c.out << " " << c.status;
  }
}

}  // namespace
}  // namespace pelmora::agent
