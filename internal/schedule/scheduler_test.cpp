#include "internal/schedule/scheduler.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::schedule {
namespace {

using namespace std::chrono_literals;
using testkit::Lines;
using testkit::PathExists;
using testkit::ReadText;
using testkit::StandInCall;

TEST(RenderAppLaunchdTest, MatchesTheGoldenFileByteForByte) {
  auto golden = ReadText(std::string(PELMORA_SCHEDULE_TESTDATA) + "/app.plist");
  ASSERT_TRUE(golden);
  EXPECT_EQ(RenderAppLaunchd("/Users/kim & lee/<test>/Pelmora.app/Contents/MacOS/pelmora-app",
                             "/Users/kim & lee/<test>/Library/Application Support/Pelmora/"
                             "launchd.log"),
            *golden);
}

TEST(RenderAppLaunchdTest, WritesPathsAsXMLText) {
  struct Case {
    std::string path;
    std::string written;
  };
  const Case cases[] = {
      {"/a&b", "/a&amp;b"},
      {"/<x>", "/&lt;x&gt;"},
      {"/\"q\" 'a'", "/&#34;q&#34; &#39;a&#39;"},
      {"/t\tn\nr\r", "/t&#x9;n&#xA;r&#xD;"},
      {"/한글 ü", "/한글 ü"},
      {"/ctl\x01\x1f", "/ctl\uFFFD\uFFFD"},
      {"/bad\xff\xfe", "/bad\uFFFD\uFFFD"},
      {"/cut\xe2\x82", "/cut\uFFFD\uFFFD"},
      {"/nonchar\uFFFE", "/nonchar\uFFFD"},
      {"/fffd\uFFFD", "/fffd\uFFFD"},
      {"/astral\U0001F600", "/astral\U0001F600"},
  };
  for (const auto& c : cases) {
    std::string plist = RenderAppLaunchd(c.path, "/log");
    EXPECT_NE(plist.find("\t\t<string>" + c.written + "</string>\n\t\t<string>run</string>\n"),
              std::string::npos)
        << c.written << "\n"
        << plist;
  }
}

// A scheduler for a temporary home, with the stand-in launchctl and recorded pauses.
class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() : standins_(tmp_.Sub("standins")) {
    s_ = New("darwin", tmp_.Sub("home"), [](const std::string&) { return std::string(); });
    s_.Sleep = [this](base::Duration d) { pauses_.push_back(d); };
    // The program the login item starts: notes its arguments, writes to both streams and
    // waits to be stopped.
    testkit::WriteText(exe(),
                       "#!/bin/sh\n"
                       "echo \"started $*\" >> '" +
                           tmp_.Sub("started") +
                           "'\n"
                           "echo out line\n"
                           "echo err line >&2\n"
                           "exec sleep 120\n",
                       0755);
  }
  ~SchedulerTest() override {
    // Never leave a job of ours running past the test.
    (void)run(consts::Tools().launchctl, {"bootout", s_.serviceTarget()});
  }

  std::string exe() const { return tmp_.Sub("app/Pelmora.app/Contents/MacOS/pelmora-app"); }
  std::string appDir() const { return tmp_.Sub("app"); }
  std::vector<std::string> lines(const std::string& path) const {
    return Lines(ReadText(path).value_or(""));
  }
  std::string state(const std::string& suffix) const {
    return tmp_.Sub("standins/launchd/com.pelmora.app" + suffix);
  }
  std::vector<std::vector<std::string>> launchctlCalls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : standins_.Calls("launchctl")) out.push_back(c.args);
    return out;
  }

  testkit::TempDir tmp_;
  testkit::StandIns standins_;
  Scheduler s_;
  std::vector<base::Duration> pauses_;
};

TEST_F(SchedulerTest, NewDescribesThisPerson) {
  EXPECT_EQ(s_.GOOS, "darwin");
  EXPECT_EQ(s_.Home, tmp_.Sub("home"));
  EXPECT_EQ(s_.UID, ::getuid());
  struct passwd* pw = ::getpwuid(::getuid());
  EXPECT_EQ(s_.User, pw ? pw->pw_name : "");
  EXPECT_TRUE(s_.Exec);
  EXPECT_EQ(s_.domain(), "gui/" + std::to_string(::getuid()));
  EXPECT_EQ(s_.serviceTarget(), s_.domain() + "/com.pelmora.app");
  EXPECT_EQ(s_.plistPath(), tmp_.Sub("home/Library/LaunchAgents/com.pelmora.app.plist"));
}

TEST_F(SchedulerTest, EnableStopAndDisableTheLoginItem) {
  const std::string plist = s_.plistPath();
  EXPECT_FALSE(s_.AppEnabled());

  ASSERT_TRUE(s_.AppEnable(exe(), appDir()));
  EXPECT_EQ(launchctlCalls(),
            (std::vector<std::vector<std::string>>{{"bootout", s_.serviceTarget()},
                                                   {"bootstrap", s_.domain(), plist}}));
  EXPECT_EQ(ReadText(plist), RenderAppLaunchd(exe(), appDir() + "/launchd.log"));
  EXPECT_EQ(testkit::ModeOf(plist), 0644u);
  EXPECT_EQ(testkit::ModeOf(tmp_.Sub("home/Library/LaunchAgents")), 0755u);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_TRUE(s_.AppEnabled());
  // launchd starts the executable at once with `run`, its output going to launchd.log.
  ASSERT_TRUE(testkit::Eventually([&] { return lines(tmp_.Sub("started")).size() == 1; }));
  EXPECT_EQ(lines(tmp_.Sub("started"))[0], "started run");
  ASSERT_TRUE(testkit::Eventually([&] { return lines(appDir() + "/launchd.log").size() == 2; }));

  // Stopping ends the copy but keeps the registration.
  ASSERT_TRUE(s_.AppStop());
  EXPECT_EQ(lines(state(".exits")), std::vector<std::string>{"signal 15"});
  EXPECT_TRUE(s_.AppEnabled());
  // Stopping what is not loaded is launchctl's failure, answered as it is.
  auto again = s_.AppStop();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "launchctl bootout " + s_.serviceTarget() +
                                      ": exit status 113 Boot-out failed: 113: Could not find "
                                      "specified service");

  // Enabling while loaded unloads the earlier registration first.
  ASSERT_TRUE(s_.AppEnable(exe(), appDir()));
  ASSERT_TRUE(testkit::Eventually([&] { return lines(tmp_.Sub("started")).size() == 2; }));
  ASSERT_TRUE(s_.AppEnable(exe(), appDir()));
  ASSERT_TRUE(testkit::Eventually([&] { return lines(tmp_.Sub("started")).size() == 3; }));
  EXPECT_EQ(lines(state(".exits")), (std::vector<std::string>{"signal 15", "signal 15"}));
  EXPECT_TRUE(pauses_.empty()) << "no bootstrap failed";

  ASSERT_TRUE(s_.AppDisable());
  EXPECT_FALSE(PathExists(plist));
  EXPECT_FALSE(s_.AppEnabled());
  EXPECT_EQ(lines(state(".exits")).size(), 3u);
  EXPECT_TRUE(s_.AppDisable()) << "nothing registered is no error";
}

TEST_F(SchedulerTest, BootstrapIsTriedThreeTimesWithGrowingPauses) {
  struct Case {
    int failures;
    bool ok;
    std::vector<base::Duration> pauses;
  };
  const Case cases[] = {
      {0, true, {}},
      {1, true, {500ms}},
      {2, true, {500ms, 1000ms}},
      {3, false, {500ms, 1000ms, 1500ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    testkit::TempDir dir;
    testkit::StandIns standins(dir.path());
    if (c.failures > 0) {
      standins.Answer("launchctl", {.contains = "bootstrap",
                                    .err = "Bootstrap failed: 5: Input/output error\n",
                                    .exit_code = 5,
                                    .times = c.failures});
    }
    pauses_.clear();
    auto r = s_.AppEnable(exe(), appDir());
    EXPECT_EQ(r.has_value(), c.ok) << base::ErrorText(r);
    EXPECT_EQ(pauses_, c.pauses);
    EXPECT_EQ(standins.Calls("launchctl").size(), 1u + std::min(c.failures + 1, 3));
    EXPECT_EQ(s_.AppEnabled(), c.ok) << "a registration that never loaded is removed";
    if (!c.ok) {
      EXPECT_EQ(r.error().Text(), "launchctl bootstrap " + s_.domain() + " " + s_.plistPath() +
                                      ": exit status 5 Bootstrap failed: 5: Input/output error");
    }
    (void)s_.AppDisable();
  }
}

TEST_F(SchedulerTest, PausesAreConfigurable) {
  standins_.Answer("launchctl", {.contains = "bootstrap", .exit_code = 5});
  s_.BootstrapPause = 10ms;
  EXPECT_FALSE(s_.AppEnable(exe(), appDir()));
  EXPECT_EQ(pauses_, (std::vector<base::Duration>{10ms, 20ms, 30ms}));

  // The real pause is used when none is given.
  s_.Sleep = nullptr;
  s_.BootstrapPause = 1ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s_.AppEnable(exe(), appDir()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 6ms);
}

TEST_F(SchedulerTest, APropertyListThatCannotBeWrittenStopsBeforeLaunchctl) {
  testkit::WriteText(tmp_.Sub("home/Library"), "a file where a folder belongs");
  auto r = s_.AppEnable(exe(), appDir());
  ASSERT_FALSE(r);
  EXPECT_TRUE(standins_.Calls("launchctl").empty());
  EXPECT_FALSE(s_.AppEnabled());
}

TEST_F(SchedulerTest, OtherSystemsHaveNoLoginItem) {
  s_.GOOS = "plan9";
  auto r = s_.AppEnable(exe(), appDir());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "자동 실행을 지원하지 않는 운영체제 plan9");
  EXPECT_TRUE(s_.AppStop());
  EXPECT_TRUE(s_.AppDisable());
  EXPECT_FALSE(s_.AppEnabled());
  EXPECT_TRUE(standins_.Calls("launchctl").empty());
}

TEST(RunTest, KeepsAtMost300BytesOfOutputWithoutSplittingACharacter) {
  testkit::TempDir dir;
  testkit::StandIns standins(dir.path());
  std::string out = "  " + std::string(298, 'x') + "가" + std::string(100, 'y') + "\n";
  standins.Answer("launchctl", {.out = out, .exit_code = 5});
  auto r = run(consts::Tools().launchctl, {"bootstrap", "gui/501", "/p q"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "launchctl bootstrap gui/501 /p q: exit status 5 " + std::string(298, 'x'));
  auto missing = run(dir.Sub("nothing"), {"a"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("nothing a: fork/exec ", 0), 0u) << missing.error().Text();
}

}  // namespace
}  // namespace pelmora::schedule
