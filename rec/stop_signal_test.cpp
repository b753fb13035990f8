// The stop signal and the main loop within one process; stop_signal_signals_test.cpp sends
// real signals to a child.
#include "rec/stop_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "internal/base/latch.h"
#include "internal/testkit/wait.h"
#include "rec/semaphore.h"

namespace pelmora::rec {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A main loop running on a thread of its own for the test's life.
class LoopTest : public testing::Test {
 protected:
  LoopTest() : thread_([this] { loop_.Run(); }) {}
  ~LoopTest() override {
    loop_.Quit();
    thread_.join();
  }
  MainLoop loop_;

 private:
  std::thread thread_;
};

using MainLoopTest = LoopTest;
using StopSignalTest = LoopTest;

TEST_F(MainLoopTest, RunsJobsInOrderAndTimersWhenDue) {
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    order.push_back(std::move(s));
  };
  base::Latch done;
  loop_.After(milliseconds(60), [&] {
    note("timer 60");
    done.Close();
  });
  loop_.After(milliseconds(20), [&] { note("timer 20 a"); });
  loop_.After(milliseconds(20), [&] { note("timer 20 b"); });
  loop_.Post([&] { note("job 1"); });
  loop_.Post([&] { note("job 2"); });
  ASSERT_TRUE(done.WaitFor(seconds(10)));
  std::lock_guard lk(mu);
  EXPECT_EQ(order,
            (std::vector<std::string>{"job 1", "job 2", "timer 20 a", "timer 20 b", "timer 60"}));
}

TEST_F(MainLoopTest, JobsRunOnTheLoopsThread) {
  std::thread::id where;
  base::Latch done;
  loop_.Post([&] {
    where = std::this_thread::get_id();
    done.Close();
  });
  ASSERT_TRUE(done.WaitFor(seconds(10)));
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST_F(StopSignalTest, SleepReturnsAtOnceForNoTime) {
  auto stop = StopSignal::Make(loop_);
  for (double s : {0.0, -1.0, std::nan(""), -std::numeric_limits<double>::infinity()}) {
    stop->sleep(s);
    EXPECT_EQ(stop->sleepersForTesting(), 0u) << s;
  }
  EXPECT_EQ(stop->why(), "");
}

TEST_F(StopSignalTest, SleepEndsWhenItsTimeHasPassed) {
  auto stop = StopSignal::Make(loop_);
  const auto start = std::chrono::steady_clock::now();
  stop->sleep(0.05);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
  EXPECT_EQ(stop->sleepersForTesting(), 0u);
  EXPECT_FALSE(stop->signaled());
}

TEST_F(StopSignalTest, AStopWakesEverySleeperAndTheFirstReasonWins) {
  auto stop = StopSignal::Make(loop_);
  std::atomic<int> woke{0};
  std::thread a([&] {
    stop->sleep(3600);
    ++woke;
  });
  std::thread b([&] {
    stop->sleep(3600);
    ++woke;
  });
  ASSERT_TRUE(testkit::Eventually([&] { return stop->sleepersForTesting() == 2; }));
  EXPECT_FALSE(stop->signaled());
  stop->fire("signal 15");
  a.join();
  b.join();
  EXPECT_EQ(woke, 2);
  EXPECT_EQ(stop->sleepersForTesting(), 0u);
  stop->fire("signal 2");
  stop->fire("seconds");
  EXPECT_EQ(stop->why(), "signal 15");
  EXPECT_TRUE(stop->signaled());
  // A sleep after the stop returns at once.
  stop->sleep(3600);
}

TEST_F(StopSignalTest, ASecondsStopIsNotASignal) {
  auto stop = StopSignal::Make(loop_);
  stop->fire("seconds");
  stop->fire("signal 2");
  EXPECT_EQ(stop->why(), "seconds");
  EXPECT_FALSE(stop->signaled());
}

// Timers hold only a weak reference: a sleep's timer that fires after the stop signal is gone
// does nothing.
TEST_F(StopSignalTest, ATimerOutlivingTheStopSignalDoesNothing) {
  {
    auto stop = StopSignal::Make(loop_);
    std::thread sleeper([&] { stop->sleep(0.05); });
    ASSERT_TRUE(testkit::Eventually([&] { return stop->sleepersForTesting() == 1; }));
    stop->fire("signal 2");
    sleeper.join();
  }
  base::Latch later;
  loop_.After(milliseconds(100), [&] { later.Close(); });
  EXPECT_TRUE(later.WaitFor(seconds(10)));
}

TEST(WaitSemTest, SignalledBeforeOrWithinTheTimeOrNot) {
  Semaphore before;
  before.signal();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitSem(before, 30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  // One signal, one wait.
  EXPECT_FALSE(waitSem(before, 0));

  Semaphore never;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitSem(never, 0.05));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(50));
  EXPECT_FALSE(waitSem(never, -1));
  EXPECT_FALSE(waitSem(never, std::nan("")));

  Semaphore later;
  std::thread signaller([&] { later.signal(); });
  EXPECT_TRUE(waitSem(later, 30));
  signaller.join();
}

}  // namespace
}  // namespace pelmora::rec
