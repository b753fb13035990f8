#include "cmd/pelmora-app/update_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/test_process.h"
#include "internal/state/pid.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;

// The update loop on a hand-moved clock, with a self-updater that records what it is asked.
class UpdateLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = newDepsAt(TestProcess(home_.path()), "");
    a_ = newApp(base::Context::Background(), d_, "tok");
    a_->clock = &clock_;
    a_->parts.computerBusy = [this] {
      int n = busyCalls_++;
      return busyPlan_ ? busyPlan_(n) : busy_.load();
    };
    a_->updater.adoptLocal = [this]() -> base::Result<std::optional<selfupdate::Adopted>> {
      std::lock_guard lk(mu_);
      calls_.push_back("adopt");
      if (adoptFails_) return base::Fail("no look");
      if (adopt_) return adopt_;
      return std::nullopt;
    };
    a_->updater.update = [this](const base::Context&) -> base::Result<bool> {
      std::lock_guard lk(mu_);
      calls_.push_back("update");
      if (updateFails_) return base::Fail("network: down");
      return updated_;
    };
    a_->updater.installedExe = [] { return std::string("/installed/pelmora-app"); };
    ASSERT_TRUE(state::WritePid(d_->dir(), 4242));
  }
  void TearDown() override {
    a_->cancel();
    if (loop_.joinable()) loop_.join();
  }

  void start() {
    loop_ = std::thread([this] { a_->updateLoop(); });
    ASSERT_TRUE(clock_.WaitForWaiters(1));  // the tick is armed
  }
  size_t calls() {
    std::lock_guard lk(mu_);
    return calls_.size();
  }
  // Waits (in real time) until the loop has made n calls to the self-updater.
  bool waitCalls(size_t n) {
    for (int i = 0; i < 2000 && calls() < n; ++i) std::this_thread::sleep_for(5ms);
    return calls() >= n;
  }
  // Waits until the loop has finished (it returns after asking for a restart).
  bool waitEnd() {
    for (int i = 0; i < 2000 && !a_->ExitOfferedForTesting(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return a_->ExitOfferedForTesting().has_value();
  }
  std::string log() { return testkit::ReadText(d_->dir() + "/update.log").value_or(""); }
  bool windowRequested() { return testkit::PathExists(d_->dir() + "/open-window"); }

  testkit::TempDir home_;
  base::FakeClock clock_;
  std::shared_ptr<deps> d_;
  std::shared_ptr<app> a_;
  std::thread loop_;
  std::atomic<bool> busy_{false};
  // When set, answers the n-th question whether the app is busy (from 0).
  std::function<bool(int)> busyPlan_;
  std::atomic<int> busyCalls_{0};
  bool waitBusyCalls(int n) {
    for (int i = 0; i < 2000 && busyCalls_ < n; ++i) std::this_thread::sleep_for(5ms);
    return busyCalls_ >= n;
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<selfupdate::Adopted> adopt_;
  bool adoptFails_ = false;
  bool updateFails_ = false;
  bool updated_ = false;
};

TEST_F(UpdateLoopTest, NoCheckAtStartThenEverySixHours) {
  start();
  clock_.Advance(6h - 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls(), 0u);
  clock_.Advance(1s);
  ASSERT_TRUE(waitCalls(2));
  clock_.Advance(6h);
  ASSERT_TRUE(waitCalls(4));
  std::lock_guard lk(mu_);
  EXPECT_EQ(calls_, (std::vector<std::string>{"adopt", "update", "adopt", "update"}));
}

TEST_F(UpdateLoopTest, ABusyAppPutsTheCheckOffAndTheRetryKeepsTheReason) {
  adopt_ = selfupdate::Adopted{.Src = "/Applications/Pelmora.app", .Version = "2.0.0"};
  busy_ = true;
  start();
  ASSERT_TRUE(a_->nudge.TryPush("reopen"));
  ASSERT_TRUE(clock_.WaitForWaiters(2));  // the retry is armed
  EXPECT_EQ(calls(), 0u);
  busy_ = false;
  clock_.Advance(5min);
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(a_->ExitOfferedForTesting(), 75);
  EXPECT_TRUE(windowRequested());  // the reopen reason survived the retry
  EXPECT_NE(log().find("끌어다 둔 새 판 2.0.0 으로 바꿈 (/Applications/Pelmora.app). 다시 시작"),
            std::string::npos);
  EXPECT_EQ(state::ReadPid(d_->dir()), 0);
  loop_.join();
}

TEST_F(UpdateLoopTest, OnlyAReopenThatAdoptsAsksForTheWindow) {
  adopt_ = selfupdate::Adopted{.Src = "/Applications/Pelmora.app", .Version = "2.0.0"};
  start();
  ASSERT_TRUE(a_->nudge.TryPush("2.0.0"));
  ASSERT_TRUE(waitEnd());
  EXPECT_FALSE(windowRequested());
  std::lock_guard lk(mu_);
  EXPECT_EQ(calls_, std::vector<std::string>{"adopt"});
}

TEST_F(UpdateLoopTest, ARetryDueDuringACheckIsDroppedWithIt) {
  // The check the nudge led to holds until the test lets it go.
  auto release = std::make_shared<base::Latch>();
  a_->updater.update = [this, release](const base::Context& ctx) -> base::Result<bool> {
    {
      std::lock_guard lk(mu_);
      calls_.push_back("update");
    }
    release->Wait(ctx);
    return false;
  };
  busy_ = true;
  start();
  ASSERT_TRUE(a_->nudge.TryPush("2.0.0"));
  ASSERT_TRUE(clock_.WaitForWaiters(2));  // the retry is armed
  busy_ = false;
  ASSERT_TRUE(a_->nudge.TryPush("2.0.0"));
  ASSERT_TRUE(waitCalls(2));
  clock_.Advance(5min);  // the retry comes due while the check runs
  ASSERT_TRUE(a_->nudge.TryPush("reopen"));
  {
    std::lock_guard lk(mu_);
    adopt_ = selfupdate::Adopted{.Src = "/Applications/Pelmora.app", .Version = "2.0.0"};
  }
  release->Close();
  // The check that ended cleared the retry, so the next one is the reopen's.
  ASSERT_TRUE(waitEnd());
  EXPECT_TRUE(windowRequested());
}

TEST_F(UpdateLoopTest, AnUpdateWaitsUntilTheAppIsIdle) {
  updated_ = true;
  // Idle at the check, then busy for three looks, then idle.
  busyPlan_ = [](int n) { return n >= 1 && n <= 3; };
  start();
  ASSERT_TRUE(a_->nudge.TryPush("2.0.0"));
  for (int look = 2; look <= 4; ++look) {
    ASSERT_TRUE(waitBusyCalls(look));
    ASSERT_TRUE(clock_.WaitForWaiters(1));  // sleeping 2 s before looking again
    EXPECT_FALSE(a_->ExitOfferedForTesting());
    clock_.Advance(2s);
  }
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(a_->ExitOfferedForTesting(), 75);
  EXPECT_EQ(state::ReadPid(d_->dir()), 0);
  std::string l = log();
  auto first = l.find("하는 일이 끝나면 새 판으로 다시 시작");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(l.find("하는 일이 끝나면 새 판으로 다시 시작", first + 1), std::string::npos);
  EXPECT_NE(l.find("새 판으로 바꿈. 다시 시작"), std::string::npos);
}

TEST_F(UpdateLoopTest, QuittingWhileARestartWaitsOffersNoExitCode) {
  updated_ = true;
  busyPlan_ = [](int n) { return n >= 1; };
  start();
  ASSERT_TRUE(a_->nudge.TryPush("2.0.0"));
  ASSERT_TRUE(waitBusyCalls(2));
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  a_->cancel();
  loop_.join();
  EXPECT_FALSE(a_->ExitOfferedForTesting());
  EXPECT_EQ(state::ReadPid(d_->dir()), 4242);
}

TEST_F(UpdateLoopTest, AnEndingAppStartsNoFurtherCheck) {
  adopt_ = selfupdate::Adopted{.Src = "/Applications/Pelmora.app", .Version = "2.0.0"};
  // A nudge and a tick still waiting when the app context ends are left alone.
  ASSERT_TRUE(a_->nudge.TryPush("reopen"));
  a_->nudge.Tick();
  a_->cancel();
  a_->updateLoop();
  EXPECT_EQ(calls(), 0u);
  EXPECT_FALSE(a_->ExitOfferedForTesting());
  EXPECT_FALSE(windowRequested());
  EXPECT_EQ(state::ReadPid(d_->dir()), 4242);
}

TEST_F(UpdateLoopTest, FailuresAreLoggedAndTheLoopGoesOn) {
  adoptFails_ = true;
  updateFails_ = true;
  start();
  ASSERT_TRUE(a_->nudge.TryPush("2.0.0"));
  ASSERT_TRUE(waitCalls(2));
  ASSERT_TRUE(a_->nudge.TryPush("2.0.1"));
  ASSERT_TRUE(waitCalls(4));
  EXPECT_NE(log().find("끌어다 둔 새 판 확인 실패: no look"), std::string::npos);
  EXPECT_NE(log().find("자기 업데이트 실패: network: down"), std::string::npos);
  EXPECT_FALSE(a_->ExitOfferedForTesting());
}

}  // namespace
}  // namespace pelmora::cmd
