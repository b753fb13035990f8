// The permission loop, the setup-screen decision and the setup screen's Allow button, in-process,
// with the stand-in automation engine answering the permission reads and a hand-moved clock.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/computer/computer_fixture_test.h"
#include "internal/desktop/consent.h"
#include "internal/testkit/desktop_standins.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;
using testkit::DesktopAnswer;

constexpr std::string_view kConnectedLine = "system: Agents can now control this computer";
constexpr std::string_view kReadFailed = "권한 확인 실패: ";

class PermLoopTest : public ComputerAppTest {
 protected:
  void consent(std::string_view choice) {
    ASSERT_TRUE(desktop::SaveConsent(dir_, std::string(choice), "", false));
  }
  // Accessibility and Screen Recording as the engine reports them until `marker` is set.
  void answerUntil(std::string_view marker, std::string ax, std::string screen) {
    engine_.Answer({.command = {"permissions"},
                    .unless_marked = std::string(marker),
                    .accessibility = std::move(ax),
                    .screen_recording = std::move(screen)});
  }
  // The permission reads the engine has answered.
  size_t reads() {
    size_t n = 0;
    for (const auto& c : engine_.Calls({"permissions"})) n += c.args == Strings{"permissions"};
    return n;
  }
  // Lets the loop take `n` ticks and finish the work of the last.
  void tick(const std::shared_ptr<app>& a, int n = 1) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clock_.WaitForWaiters(1));
      clock_.Advance(a->permFast);
    }
    ASSERT_TRUE(clock_.WaitForWaiters(1));
  }
  void run(const std::shared_ptr<app>& a) {
    a->go([a] { a->permLoop(); });
  }
  int logged(std::string_view text) {
    int n = 0;
    for (auto& line : testkit::Lines(testkit::ReadText(dir_ + "/update.log").value_or(""))) {
      n += line.find(text) != std::string::npos;
    }
    return n;
  }
};

TEST_F(PermLoopTest, WithoutComputerControlNothingIsRead) {
  d_->desktopAvail = false;
  consent("allowed");
  auto a = make();
  a->permLoop();  // returns at once
  a->recheckPerms();
  EXPECT_FALSE(a->setup());
  EXPECT_EQ(reads(), 0u);
}

TEST_F(PermLoopTest, NoChoiceYetMeansNoReRead) {
  auto a = make();
  {
    std::lock_guard lk(a->mu);
    a->windowOpen = [] { return true; };
  }
  EXPECT_TRUE(a->setup());
  run(a);
  ASSERT_NO_FATAL_FAILURE(tick(a, 61));
  EXPECT_EQ(reads(), 0u);
}

TEST_F(PermLoopTest, TheOpenSetupScreenIsReReadEveryTickUntilThePermissionsArrive) {
  consent("allowed");
  answerUntil("granted", "denied", "granted");
  auto a = make();
  {
    std::lock_guard lk(a->mu);
    a->windowOpen = [] { return true; };
  }
  ASSERT_TRUE(a->computer->CheckPerms());
  ASSERT_TRUE(a->setup());
  run(a);
  ASSERT_NO_FATAL_FAILURE(tick(a, 3));
  EXPECT_EQ(reads(), 4u);

  // The person grants Accessibility: the next read sees it, and the screen is no longer needed.
  engine_.Mark("granted");
  ASSERT_NO_FATAL_FAILURE(tick(a));
  EXPECT_EQ(reads(), 5u);
  EXPECT_EQ(a->computer->State().perm, "granted");
  EXPECT_FALSE(a->setup());
  ASSERT_NO_FATAL_FAILURE(tick(a, 59));
  EXPECT_EQ(reads(), 5u);
  ASSERT_NO_FATAL_FAILURE(tick(a));
  EXPECT_EQ(reads(), 6u);
}

TEST_F(PermLoopTest, AClosedWindowIsReReadOncePerMinute) {
  struct Case {
    std::string name;
    std::function<bool()> windowOpen;  // absent: no window part
  };
  const Case cases[] = {
      {"no window part", nullptr},
      {"window closed", [] { return false; }},
  };
  consent("allowed");
  answerUntil("never", "denied", "denied");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = make();
    {
      std::lock_guard lk(a->mu);
      a->windowOpen = c.windowOpen;
    }
    size_t before = reads();
    run(a);
    ASSERT_NO_FATAL_FAILURE(tick(a, 59));
    EXPECT_EQ(reads(), before);
    ASSERT_NO_FATAL_FAILURE(tick(a));
    EXPECT_EQ(reads(), before + 1);
    EXPECT_EQ(a->computer->State().perm, "denied");
    ASSERT_NO_FATAL_FAILURE(tick(a, 59));
    EXPECT_EQ(reads(), before + 1);
    ASSERT_NO_FATAL_FAILURE(tick(a));
    EXPECT_EQ(reads(), before + 2);
    a->cancel();
    a->waitTasks();
  }
}

TEST_F(PermLoopTest, NothingIsReadWhileComputerControlIsOff) {
  consent("later");
  auto a = make();
  {
    std::lock_guard lk(a->mu);
    a->windowOpen = [] { return true; };
  }
  run(a);
  ASSERT_NO_FATAL_FAILURE(tick(a, 121));
  EXPECT_EQ(reads(), 0u);
  a->recheckPerms();
  EXPECT_EQ(reads(), 0u);
}

TEST_F(PermLoopTest, ARunOfFailedReadsIsLoggedOnce) {
  consent("allowed");
  engine_.Answer({.command = {"permissions"}, .unless_marked = "ok", .out = "not json\n"});
  auto a = make();
  for (bool ok : {false, false, false, true, false}) {
    if (ok) {
      engine_.Mark("ok");
    } else {
      engine_.Unmark("ok");
    }
    a->recheckPerms();
  }
  EXPECT_EQ(reads(), 5u);
  EXPECT_EQ(logged(kReadFailed), 2);
}

TEST_F(PermLoopTest, TheSetupScreenDecision) {
  struct Case {
    std::string name;
    std::string choice;      // empty: no answer yet
    std::string ax, screen;  // read once when not empty
    bool want;
  };
  const Case cases[] = {
      {"no choice", "", "", "", true},
      {"later", "later", "denied", "denied", false},
      {"allowed, not read yet", "allowed", "", "", false},
      {"allowed, Accessibility denied", "allowed", "denied", "granted", true},
      {"allowed, Screen Recording denied", "allowed", "granted", "denied", true},
      {"allowed, both granted", "allowed", "granted", "granted", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.choice.empty()) {
      ASSERT_TRUE(desktop::ClearConsent(dir_));
    } else {
      consent(c.choice);
    }
    auto a = make();
    if (!c.ax.empty()) {
      engine_.Answer({.command = {"permissions"},
                      .times = 1,
                      .accessibility = c.ax,
                      .screen_recording = c.screen});
      ASSERT_TRUE(a->computer->ProbePerms());
    }
    EXPECT_EQ(a->setup(), c.want);
  }
}

TEST_F(PermLoopTest, AllowFromTheSetupScreen) {
  struct Case {
    std::string name;
    std::string screen;
    Strings notices;
  };
  const Case cases[] = {
      {"both granted", "granted", {std::string(kConnectedLine)}},
      {"Screen Recording denied", "denied", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(desktop::ClearConsent(dir_));
    engine_.Answer({.command = {"permissions"}, .times = 2, .screen_recording = c.screen});
    {
      std::lock_guard lk(mu_);
      notices_.clear();
    }
    auto a = make();
    a->allowFromSetup();
    EXPECT_EQ(a->computer->Consent().Choice, "allowed");
    EXPECT_EQ(desktop::LoadConsent(dir_).Choice, "allowed");
    EXPECT_EQ(a->computer->State().screen, c.screen);
    EXPECT_EQ(notices(), c.notices);
    EXPECT_FALSE(a->computer->GuideOpen()) << "the setup screen shows what is missing";
  }
  EXPECT_TRUE(engine_.Calls({"permissions", "--guide"}).empty());
}

}  // namespace
}  // namespace pelmora::cmd
