#include "internal/desktop/privacy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::desktop {
namespace {

using Strings = std::vector<std::string>;

TEST(PrivacyTest, OpenSettingsPassesThePaneAddressAsItsOnlyArgument) {
  testkit::TempDir dir;
  testkit::StandIns standins(dir.Sub("standins"));
  ASSERT_TRUE(openSettings(consts::Tools(), kPaneAccessibility));
  ASSERT_TRUE(openSettings(consts::Tools(), kPaneScreenCapture));
  standins.Answer("open", {.err = "no such pane\n", .exit_code = 1});
  EXPECT_FALSE(openSettings(consts::Tools(), kPaneScreenCapture));
  auto calls = standins.Calls("open");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args,
            Strings{"x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?"
                    "Privacy_Accessibility"});
  EXPECT_EQ(calls[1].args,
            Strings{"x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?"
                    "Privacy_ScreenCapture"});
}

TEST(PrivacyTest, ResetTCC) {
  testkit::TempDir dir;
  testkit::StandIns standins(dir.Sub("standins"));
  // Only the two privacy lists of computer control; nothing runs for any other name.
  for (const char* bad : {"Camera", "All", "", "Accessibility ", "-h"}) {
    auto st = ResetTCC(consts::Tools(), bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Is(errResetBad));
  }
  EXPECT_TRUE(standins.Calls("tccutil").empty());

  ASSERT_TRUE(ResetTCC(consts::Tools(), "Accessibility"));
  ASSERT_TRUE(ResetTCC(consts::Tools(), "ScreenCapture"));
  auto calls = standins.Calls("tccutil");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (Strings{"reset", "Accessibility", "com.pelmora.app"}));
  EXPECT_EQ(calls[1].args, (Strings{"reset", "ScreenCapture", "com.pelmora.app"}));

  // A failure carries what the command printed on either stream, trimmed.
  standins.Answer("tccutil",
                  {.err = "  tccutil: No such bundle identifier \n", .exit_code = 1, .times = 1});
  auto failed = ResetTCC(consts::Tools(), "ScreenCapture");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "exit status 1: tccutil: No such bundle identifier");
  standins.Answer("tccutil", {.out = "Failed to reset\n", .exit_code = 2, .times = 1});
  failed = ResetTCC(consts::Tools(), "Accessibility");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "exit status 2: Failed to reset");

  // A program that is not there.
  auto gone = ResetTCC(consts::SystemTools::Under(dir.Sub("nothing-here")), "Accessibility");
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().Is(errResetBad));
}

}  // namespace
}  // namespace pelmora::desktop
