#include "internal/ui/ui.h"

#include <gtest/gtest.h>

#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"
#include "internal/ui/applescript.h"

namespace pelmora::ui {
namespace {

using testkit::StandInCall;

TEST(QuoteAppleScriptTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\path\)", R"("C:\\path\\")"},
      {R"(\")", R"("\\\"")"},
      {"두 줄\n글", "\"두 줄\n글\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteAppleScript(c.in), c.want) << c.in;
}

TEST(TextTest, Cases) {
  EXPECT_EQ(T("ko", "buttonClose"), "닫기");
  EXPECT_EQ(T("en", "buttonClose"), "Close");
  EXPECT_EQ(T("ja", "buttonClose"), "Close");
  EXPECT_EQ(T("KO", "buttonClose"), "Close");  // only exactly "ko" is Korean
  EXPECT_EQ(T("ko", "title"), "Pelmora Updater");
  EXPECT_EQ(T("en", "title"), "Pelmora Updater");
  EXPECT_EQ(T("ko", "noSuchKey"), "noSuchKey");
}

class OsascriptTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp_;
  testkit::StandIns standins_{tmp_.path()};
};

TEST_F(OsascriptTest, DialogShowsTheMessageExactlyAsGiven) {
  const std::string message = R"(He said "stop" at C:\temp\)";
  struct Case {
    const char* lang;
    const char* line;
  };
  const Case cases[] = {
      {"ko", R"(display dialog "He said \"stop\" at C:\\temp\\" with title "Pelmora Updater" )"
             R"(buttons {"닫기"} default button "닫기" with icon note)"},
      {"en", R"(display dialog "He said \"stop\" at C:\\temp\\" with title "Pelmora Updater" )"
             R"(buttons {"Close"} default button "Close" with icon note)"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    testkit::StandIns standins(dir.path());
    Mac mac(c.lang, consts::Tools());
    mac.Message(message);
    mac.Close();
    EXPECT_EQ(standins.Calls(),
              (std::vector<StandInCall>{{"osascript", {"-e", "activate", "-e", c.line}}}))
        << c.lang;
  }
}

TEST_F(OsascriptTest, NotificationIsOneScriptLine) {
  Notify(consts::Tools(), "Pelmora", R"(작업 "끝" \o/)");
  EXPECT_EQ(standins_.Calls(),
            (std::vector<StandInCall>{
                {"osascript",
                 {"-e", R"(display notification "작업 \"끝\" \\o/" with title "Pelmora")"}}}));
}

TEST_F(OsascriptTest, AFailingOsascriptIsIgnoredByDialogAndNotification) {
  standins_.Answer("osascript", {.err = "execution error", .exit_code = 1});
  Mac(Lang(kEn), consts::Tools()).Message("x");
  Notify(consts::Tools(), "t", "x");
  EXPECT_EQ(standins_.Calls("osascript").size(), 2u);
  // And a missing osascript as well.
  Notify(consts::SystemTools::Under(tmp_.Sub("nothing-here")), "t", "x");
}

TEST_F(OsascriptTest, RunAppleScriptTrimsTheOutputAndReportsFailure) {
  standins_.Answer("osascript", {.args = std::vector<std::string>{"-e", "good"},
                                 .out = "\n  button returned:Close \n"});
  standins_.Answer("osascript", {.err = "boom", .exit_code = 1});
  EXPECT_EQ(RunAppleScript(consts::Tools(), {"good"}), "button returned:Close");
  auto bad = RunAppleScript(consts::Tools(), {"bad", "lines"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(standins_.Calls("osascript").back().args,
            (std::vector<std::string>{"-e", "bad", "-e", "lines"}));
}

TEST(ConsoleTest, WritesTheTextAndALineFeed) {
  std::string out;
  Console console("ko", [&](std::string_view s) { out += s; });
  console.Message("연결: \"예\"");
  console.Message("");
  console.Close();
  EXPECT_EQ(out, "연결: \"예\"\n\n");
}

}  // namespace
}  // namespace pelmora::ui
