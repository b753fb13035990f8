#include "internal/agent/codex_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/agent/codex_flags_fixture.h"
#include "internal/agent/instructions.h"

namespace pelmora::agent {
namespace {

using Args = std::vector<std::string>;

Args concat(std::initializer_list<Args> parts) {
  Args all;
  for (const Args& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(CodexArgs, NewSessionWithAModel) {
  Args got =
      codexArgs("", "gpt-x", {}, "/home/p/Pelmora/engines/work", "https://api.example/mcp/r1");
  Args want = concat(
      {{"exec", "--json", "-s", "read-only", "--skip-git-repo-check", "-C",
        "/home/p/Pelmora/engines/work"},
       testing::CodexFlags(),
       {"-c", R"(mcp_servers.pelmora.url="https://api.example/mcp/r1")", "-m", "gpt-x", "-"}});
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 52u);
}

TEST(CodexArgs, ResumedSessionWithAnImage) {
  std::vector<std::string> images = {"--image=/tmp/pelmora-img-a1/img-1.png"};
  Args got = codexArgs("0199a213-81c0-7800-8aa1-bbab2a035a53", "", images, "/work",
                       "https://api.example/mcp/r2");
  Args want = concat(
      {{"exec", "resume", "--json", "--skip-git-repo-check", "-c", R"(sandbox_mode="read-only")"},
       testing::CodexFlags(),
       {"-c", R"(mcp_servers.pelmora.url="https://api.example/mcp/r2")",
        "--image=/tmp/pelmora-img-a1/img-1.png", "0199a213-81c0-7800-8aa1-bbab2a035a53", "-"}});
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 51u);
  for (const std::string& a : got) {
    EXPECT_NE(a, "-C");
    EXPECT_NE(a, "-m");
  }
}

TEST(CodexArgs, TheAddressStaysOneQuotedValue) {
  Args got = codexArgs("", "", {}, "/w", "https://h.example/mcp?a=\"1\"&b=\\2");
  EXPECT_EQ(got[got.size() - 2],
            R"(mcp_servers.pelmora.url="https://h.example/mcp?a=\"1\"&b=\\2")");
  EXPECT_EQ(got.back(), "-");
  EXPECT_EQ(got.size(), 50u);  // no model
}

TEST(CodexFlags, SameForEveryRun) {
  EXPECT_EQ(codexFlags(), testing::CodexFlags());
  EXPECT_EQ(codexFlags().size(), 40u);
}

TEST(QuoteConfigString, EscapesQuotesBackslashesAndControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\rcr\bbs\ffeed", R"("line\nnext\ttab\rcr\bbs\ffeed")"},
      {std::string("nul\0x\x01\x1f\x7f", 8), R"("nul\u0000x\u0001\u001f\u007f")"},
      {"한국어 é 😀 \u2028", "\"한국어 é 😀 \u2028\""},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoteConfigString(in), want) << in;
}

TEST(RunInstructions, KoreanEightParagraphsEndingInOneLineFeed) {
  std::string_view s = kRunInstructions;
  EXPECT_EQ(s.size(), 1560u);
  ASSERT_TRUE(s.ends_with("\n"));
  EXPECT_FALSE(s.ends_with("\n\n"));
  size_t paragraphs = 1;
  for (size_t at = s.find("\n\n"); at != std::string_view::npos; at = s.find("\n\n", at + 2)) {
    ++paragraphs;
  }
  EXPECT_EQ(paragraphs, 8u);
  EXPECT_EQ(s.find("\n\n\n"), std::string_view::npos);
  for (char c : s) {
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
    EXPECT_NE(c, 0x7f);
  }
  for (std::string_view tool :
       {"chrome_list_browsers", "chrome_select_browser", "get_windows_and_tabs", "tabId",
        "chrome_switch_tab", "desktop_snapshot", "desktop_act", "pelmora_app", "update",
        "Pelmora"}) {
    EXPECT_NE(s.find(tool), std::string_view::npos) << tool;
  }
}

}  // namespace
}  // namespace pelmora::agent
