// The macOS probes and pasteboard against the osascript stand-in: their argument lists, time
// limits and the reading of their answers. The script texts themselves only run on macOS.

#include "internal/desktop/mac_probes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/consts/consts.h"
#include "internal/fsx/fsx.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::desktop {
namespace {

using namespace std::chrono_literals;
using testkit::StandInAnswer;

class MacProbesTest : public ::testing::Test {
 protected:
  void say(std::string out, int exit = 0) {
    standins_.Answer("osascript",
                     StandInAnswer{.out = std::move(out), .exit_code = exit, .times = 1});
  }
  // The arguments after the script of the last osascript call, checking the leading four.
  std::vector<std::string> scriptArgs() {
    auto calls = standins_.Calls("osascript");
    EXPECT_FALSE(calls.empty());
    if (calls.empty()) return {};
    const auto& a = calls.back().args;
    EXPECT_GE(a.size(), 4u);
    if (a.size() < 4) return {};
    EXPECT_EQ((std::vector<std::string>(a.begin(), a.begin() + 3)),
              (std::vector<std::string>{"-l", "JavaScript", "-e"}));
    EXPECT_NE(a[3].find("function run"), std::string::npos);
    return {a.begin() + 4, a.end()};
  }

  testkit::TempDir tmp_;
  testkit::StandIns standins_{tmp_.Sub("standins")};
  std::string osascript_ = consts::Tools().osascript;
};

TEST_F(MacProbesTest, FrontAndPointOwner) {
  say(R"({"pid":42,"name":"메모","bundle":"com.apple.Notes","owners":["메모","Dock"]})"
      "\n");
  auto f = MacFront(osascript_);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->PID, 42);
  EXPECT_EQ(f->Name, "메모");
  EXPECT_EQ(f->BundleID, "com.apple.Notes");
  EXPECT_EQ(f->Owners, (std::vector<std::string>{"메모", "Dock"}));
  EXPECT_TRUE(scriptArgs().empty());

  say("not json");
  EXPECT_EQ(MacFront(osascript_).error().Text(), "unreadable front app");
  say("", 1);
  EXPECT_FALSE(MacFront(osascript_));

  say(R"({"pid":7,"owner":"Finder"})");
  auto p = MacPointAt(osascript_, 640, 400.5);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->PID, 7);
  EXPECT_EQ(p->Owner, "Finder");
  EXPECT_EQ(scriptArgs(), (std::vector<std::string>{"640", "400.5"}));
  say(R"({"pid":"7"})");
  EXPECT_EQ(MacPointAt(osascript_, 1, 2).error().Text(), "unreadable window list");
}

TEST_F(MacProbesTest, IdleTimes) {
  struct Case {
    std::string out;
    std::optional<base::Duration> want;
  };
  const Case cases[] = {
      {"1.5\n", 1500ms},     {"0", 0ns},         {"0.0000000019", 1ns}, {"-1", std::nullopt},
      {"inf", std::nullopt}, {"", std::nullopt}, {"2s", std::nullopt},
  };
  for (const auto& c : cases) {
    say(c.out);
    auto got = MacHumanIdle(osascript_);
    if (c.want) {
      ASSERT_TRUE(got) << c.out;
      EXPECT_EQ(*got, *c.want) << c.out;
    } else {
      ASSERT_FALSE(got) << c.out;
      EXPECT_EQ(got.error().Text(), "unreadable input idle time") << c.out;
    }
  }
}

TEST_F(MacProbesTest, Activate) {
  EXPECT_EQ(MacActivate(osascript_, {.PID = 0}).error().Text(), "no app");
  EXPECT_TRUE(standins_.Calls("osascript").empty());
  for (std::string answer : {"gone", "already", "activated"}) {
    say(answer);
    EXPECT_TRUE(MacActivate(osascript_, {.PID = 42, .BundleID = "com.apple.Notes"})) << answer;
  }
  EXPECT_EQ(scriptArgs(), (std::vector<std::string>{"42", "com.apple.Notes"}));
  say("refused");
  EXPECT_EQ(MacActivate(osascript_, {.PID = 42}).error().Text(),
            "the app was not brought back to the front");
  EXPECT_EQ(scriptArgs(), (std::vector<std::string>{"42", ""}));
  // A probe that hangs is ended at its 3 s limit.
  standins_.Answer("osascript", StandInAnswer{.hang = true, .times = 1});
  auto hung = MacActivate(osascript_, {.PID = 42});
  ASSERT_FALSE(hung);
  EXPECT_NE(hung.error().Text().find("deadline"), std::string::npos) << hung.error().Text();
}

TEST_F(MacProbesTest, Clipboard) {
  std::string dir = tmp_.Sub("App");
  MacClipboard clip(osascript_, dir);

  say(R"({"ok":true,"change":3})");
  auto saved = clip.Save();
  ASSERT_TRUE(saved) << saved.error().Text();
  auto args = scriptArgs();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], saved->Path);
  EXPECT_EQ(args[1], "33554432");
  EXPECT_TRUE(saved->Path.starts_with(dir + "/clip-saved-")) << saved->Path;
  EXPECT_TRUE(saved->Path.ends_with(".json")) << saved->Path;
  struct stat st {};
  ASSERT_EQ(stat(saved->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A clipboard too large, or one that cannot be read, leaves no file behind.
  for (auto [out, want] : {std::pair{R"({"tooBig":true})", "clipboard too large to keep"},
                           std::pair{R"({"ok":false,"change":3})", "could not read the clipboard"},
                           std::pair{"garbage", "could not read the clipboard"}}) {
    say(out);
    auto no = clip.Save();
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error().Text(), want);
    EXPECT_FALSE(*fsx::Exists(scriptArgs()[0])) << out;
  }

  say(R"({"ok":true,"change":7})");
  auto set = clip.Set("가나다");
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, 7);
  std::string textFile = scriptArgs().at(0);
  EXPECT_TRUE(textFile.starts_with(dir + "/clip-text-")) << textFile;
  EXPECT_FALSE(*fsx::Exists(textFile)) << "the text file is gone once Set returns";
  say(R"({"ok":false})");
  EXPECT_EQ(clip.Set("x").error().Text(), "could not set the clipboard");
  EXPECT_FALSE(*fsx::Exists(scriptArgs().at(0)));

  say("12\n");
  EXPECT_EQ(*clip.Change(), 12);
  say("twelve");
  EXPECT_FALSE(clip.Change());

  size_t before = standins_.Calls("osascript").size();
  EXPECT_EQ(*clip.Restore(ClipSaved{}, 3), "not_kept");
  EXPECT_EQ(standins_.Calls("osascript").size(), before) << "nothing kept, nothing run";
  for (std::string answer : {"changed", "not_kept", "restored"}) {
    say(answer);
    EXPECT_EQ(*clip.Restore(*saved, -1), answer);
  }
  EXPECT_EQ(scriptArgs(), (std::vector<std::string>{saved->Path, "-1"}));
  say("done");
  EXPECT_EQ(clip.Restore(*saved, 3).error().Text(), "unexpected restore answer");

  clip.Discard(*saved);
  EXPECT_FALSE(*fsx::Exists(saved->Path));
}

}  // namespace
}  // namespace pelmora::desktop
