#include "internal/desktop/names.h"

#include <gtest/gtest.h>

namespace pelmora::desktop {
namespace {

// "시스템 설정" written with conjoining jamo, as names from bundles may arrive.
constexpr std::string_view kSettingsDecomposed =
    "\u1109\u1175\u1109\u1173\u1110\u1166\u11b7 \u1109\u1165\u11af\u110c\u1165\u11bc";

TEST(NamesTest, ComposesConjoiningHangul) {
  EXPECT_EQ(composeHangul(kSettingsDecomposed), "시스템 설정");
  // Leading consonant and vowel without a trailing one; the first and the last jamo of each
  // range.
  EXPECT_EQ(composeHangul("\u1100\u1161"), "가");
  EXPECT_EQ(composeHangul("\u1112\u1175\u11c2"), "힣");
  // What does not form a syllable is kept: a lone vowel, a trailing consonant without a
  // syllable, a consonant before a non-vowel, invalid bytes.
  EXPECT_EQ(composeHangul("\u1161\u11a8x\u1100y"), "\u1161\u11a8x\u1100y");
  EXPECT_EQ(composeHangul("a\xff\u1100"), "a\xff\u1100");
  EXPECT_EQ(composeHangul("이미 조합됨"), "이미 조합됨");
}

TEST(NamesTest, NormalisesAppNames) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"System Settings.app", "system settings"},
      {"  SYSTEM SETTINGS  ", "system settings"},
      {kSettingsDecomposed, "시스템 설정"},
      {"Foo.exe.app", "foo"},
      {"Notes.app.exe", "notes.app"},
      {"CMD.EXE ", "cmd"},
      {"Ghost .app", "ghost"},
      {".app", ""},
      {"\u212Aeychain Access", "keychain access"},  // a Kelvin sign lower-cases to k
  };
  for (const auto& c : cases) EXPECT_EQ(normName(c.in), c.want) << c.in;
}

TEST(NamesTest, NormalisesTitles) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"Don\u2019t Allow\u2026", "don't allow"},
      {"  DON'T \t  Allow ... \u2026 ", "don't allow"},
      {"Don\u2018t\u02BCs `x`", "don't's 'x'"},
      {"\u1112\u1165\u110b\u116d\u11bc \u110b\u1161\u11ab \u1112\u1161\u11b7", "허용 안 함"},
      {"OK", "ok"},
      {"......", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normTitle(c.in), c.want) << c.in;
}

TEST(NamesTest, BlockedAndTerminalApps) {
  struct Case {
    std::string_view name;
    bool blockedApp, terminalApp;
  };
  const Case cases[] = {
      {"System Settings.app", true, false},
      {"  SYSTEM SETTINGS  ", true, false},
      {kSettingsDecomposed, true, false},
      {"Keychain Access", true, false},
      {"com.apple.Passwords", true, false},
      {"Pelmora", true, false},
      {"pelmora-app", true, false},
      {"com.pelmora.app", true, false},
      {"agent-desktop", true, false},
      {"Agent-Desktop Helper", true, false},
      {"Microsoft.ImmersiveControlPanel", true, false},
      {"iTerm2", false, true},
      {"com.googlecode.iterm2", false, true},
      {"터미널", false, true},
      {"com.mitchellh.ghostty", false, true},
      {"net.kovidgoyal.kitty", false, true},
      {"com.github.wez.wezterm", false, true},
      {"Microsoft.WindowsTerminal_8wekyb3d8bbwe", false, true},
      {"Notes", false, false},
      {"my pelmora notes", false, false},
      {"", false, false},
      {"  ", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blockedApp(c.name), c.blockedApp) << c.name;
    EXPECT_EQ(terminalApp(c.name), c.terminalApp) << c.name;
  }
  // Terminal apps are blocked only while the terminal grant is off.
  EXPECT_FALSE(blocked("iTerm2", true));
  EXPECT_TRUE(blocked("iTerm2", false));
  EXPECT_TRUE(blocked("Pelmora", true));
  EXPECT_FALSE(blocked("Notes", false));

  EXPECT_TRUE(promptOwner("UserNotificationCenter.app"));
  EXPECT_TRUE(promptOwner(" com.apple.UserNotificationCenter "));
  EXPECT_FALSE(promptOwner("NotificationCenter"));
}

TEST(NamesTest, SnapshotIdsAndRawStrings) {
  EXPECT_EQ(snapshotOf("@s1:e2"), "s1");
  EXPECT_EQ(snapshotOf("@s1:e2:x"), "s1");
  EXPECT_EQ(snapshotOf("s1:e2"), "");
  EXPECT_EQ(snapshotOf("@:e2"), "");
  EXPECT_EQ(snapshotOf("@s1:"), "");
  EXPECT_EQ(snapshotOf("@s1"), "");
  EXPECT_EQ(snapshotOf(""), "");

  EXPECT_EQ(rawString(""), std::optional<std::string>(""));
  EXPECT_EQ(rawString(R"("a\u00e9")"), std::optional<std::string>("aé"));
  EXPECT_EQ(rawString("5"), std::nullopt);
  EXPECT_EQ(rawString("null"), std::nullopt);
  EXPECT_EQ(rawString(R"({"a":1})"), std::nullopt);
}

}  // namespace
}  // namespace pelmora::desktop
