// The `run` command's ways to end before the application is built, in-process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/test_process.h"
#include "internal/link/token.h"
#include "internal/state/lock.h"
#include "internal/state/pid.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;
using testkit::PathExists;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = newDepsAt(TestProcess(home_.path()), "");
    dir_ = d_->dir();
  }

  int run(bool afterUpdate, const base::Context& ctx = base::Context::Background()) {
    return runApp(ctx, *d_, afterUpdate);
  }
  std::string log() { return testkit::ReadText(dir_ + "/update.log").value_or(""); }

  testkit::TempDir home_;
  std::shared_ptr<deps> d_;
  std::string dir_;
};

TEST_F(RunTest, NeverPairedEndsAtOnceAndCreatesNothing) {
  EXPECT_EQ(run(false), 0);
  EXPECT_TRUE(std::filesystem::is_empty(home_.path()));
}

TEST_F(RunTest, AnEmptyTokenFileIsNoLeftoverAndNothingIsTouched) {
  testkit::WriteText(dir_ + "/app-token", "");
  testkit::MakeDir(dir_ + "/engines");
  EXPECT_EQ(run(false), 0);
  EXPECT_TRUE(PathExists(dir_ + "/engines"));
  EXPECT_FALSE(PathExists(dir_ + "/app.pid"));
  EXPECT_FALSE(PathExists(dir_ + "/app.lock"));
}

TEST_F(RunTest, LeftoversAreRemovedUnderTheLockAndNothingRuns) {
  testkit::WriteText(dir_ + "/engines/claude/x", "x");
  testkit::WriteText(dir_ + "/chats/c.json", "{}");
  EXPECT_EQ(run(false), 0);
  EXPECT_FALSE(PathExists(dir_ + "/engines"));
  EXPECT_FALSE(PathExists(dir_ + "/chats"));
  EXPECT_EQ(testkit::ReadText(dir_ + "/app.pid"), "0\n");
  EXPECT_EQ(testkit::ModeOf(dir_ + "/app.pid"), 0644u);
  EXPECT_FALSE(state::AppLockHeld(dir_));
  EXPECT_EQ(log(), "");
}

TEST_F(RunTest, AnotherRunningCopyEndsThisOneQuietly) {
  ASSERT_TRUE(link::SaveToken(dir_, "tok"));
  auto running = state::TryAppLock(dir_);  // its own open file: another copy
  ASSERT_TRUE(running && running->Held());
  ASSERT_TRUE(state::WritePid(dir_, 4242));

  EXPECT_EQ(run(false), 0);

  // After an update it keeps trying, every retry interval, until its patience runs out.
  d_->pace.lockRetry = 10ms;
  d_->pace.lockPatience = 300ms;
  auto start = base::SteadyClock::now();
  EXPECT_EQ(run(true), 0);
  EXPECT_GE(base::SteadyClock::now() - start, 300ms);

  // An interrupt ends the retries at once.
  d_->pace = {};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  start = base::SteadyClock::now();
  EXPECT_EQ(run(true, ctx), 0);
  EXPECT_LT(base::SteadyClock::now() - start, 15s);

  EXPECT_EQ(state::ReadPid(dir_), 4242);
  EXPECT_EQ(log(), "");
}

TEST_F(RunTest, AfterAnUpdateTheLockIsTakenOnceTheOldCopyLetsGo) {
  testkit::MakeDir(dir_ + "/chats");  // leftovers, so the run ends once it holds the lock
  auto running = state::TryAppLock(dir_);
  ASSERT_TRUE(running && running->Held());
  std::thread old([&] {
    std::this_thread::sleep_for(100ms);
    running->Release();
  });
  EXPECT_EQ(run(true), 0);
  old.join();
  EXPECT_FALSE(PathExists(dir_ + "/chats"));
}

TEST_F(RunTest, ALockThatCannotBeTakenIsLogged) {
  ASSERT_TRUE(link::SaveToken(dir_, "tok"));
  testkit::MakeDir(dir_ + "/app.lock");  // cannot be opened as a file
  EXPECT_EQ(run(false), 0);
  auto lines = testkit::Lines(log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" 앱 잠금 실패: "), std::string::npos) << lines[0];
  EXPECT_FALSE(PathExists(dir_ + "/app.pid"));
}

}  // namespace
}  // namespace pelmora::cmd
