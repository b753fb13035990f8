#include "internal/base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/latch.h"
#include "internal/base/task_group.h"

namespace pelmora::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kLong = seconds(30);  // a bound that only a hang reaches

// Records the order callbacks ran in.
class Journal {
 public:
  std::function<void()> Entry(int n) {
    return [this, n] {
      std::lock_guard lk(mu_);
      order_.push_back(n);
      cv_.notify_all();
    };
  }
  std::vector<int> Order() {
    std::lock_guard lk(mu_);
    return order_;
  }
  bool WaitForSize(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kLong, [&] { return order_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> order_;
};

// Waits until everything the service has due by now has run: a timer added now runs after
// them.
void Drain(TimerService& service) {
  Latch ran;
  service.After(Duration::zero(), [&] { ran.Close(); }).Release();
  ASSERT_TRUE(ran.WaitFor(kLong));
}

TEST(TimerServiceTest, FiresInOrderOfDueTimeThenOfAdding) {
  TimerService service;
  Journal journal;
  // Hold the service's thread so every timer is queued before any is looked at.
  Latch gate;
  service.After(Duration::zero(), [&] { gate.Wait(); }).Release();
  const TimePoint base = SteadyClock::now();
  std::vector<Timer> timers;
  const struct {
    int id;
    Duration offset;
  } cases[] = {{1, milliseconds(3)}, {2, milliseconds(1)},  {3, milliseconds(2)},
               {4, milliseconds(1)}, {5, Duration::zero()}, {6, milliseconds(3)}};
  for (const auto& c : cases) timers.push_back(service.At(base + c.offset, journal.Entry(c.id)));
  gate.Close();
  Latch last;
  Timer end = service.At(base + milliseconds(3), [&] { last.Close(); });
  ASSERT_TRUE(last.WaitFor(kLong));
  EXPECT_EQ(journal.Order(), (std::vector<int>{5, 2, 4, 3, 1, 6}));
}

TEST(TimerServiceTest, StopBeforeAndAfterFiring) {
  TimerService service;
  std::atomic<int> runs{0};

  Timer stopped = service.After(hours(1), [&] { ++runs; });
  EXPECT_TRUE(stopped.Armed());
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  EXPECT_FALSE(stopped.Armed());

  Latch fired;
  Timer t = service.After(Duration::zero(), [&] {
    ++runs;
    fired.Close();
  });
  ASSERT_TRUE(fired.WaitFor(kLong));
  EXPECT_FALSE(t.Stop());
  EXPECT_EQ(runs, 1);

  Timer none;
  EXPECT_FALSE(none.Armed());
  EXPECT_FALSE(none.Stop());
}

TEST(TimerServiceTest, HandleOwnershipStopsOrReleases) {
  std::atomic<int> runs{0};
  Latch gate;
  TimerService service;
  service.After(Duration::zero(), [&] { gate.Wait(); }).Release();
  {
    Timer dropped = service.After(Duration::zero(), [&] { runs += 100; });
  }
  Timer replaced = service.After(Duration::zero(), [&] { runs += 10; });
  replaced = service.After(Duration::zero(), [&] { runs += 1; });  // stops the first
  Timer moved = std::move(replaced);
  service.After(Duration::zero(), [&] { runs += 1000; }).Release();
  gate.Close();
  Drain(service);
  EXPECT_EQ(runs, 1001);
}

TEST(TimerServiceTest, StopNeverWaitsForARunningCallback) {
  // The callback takes a lock the stopper holds: Stop() must return all the same.
  std::mutex mu;
  Latch running;
  Latch finished;
  TimerService service;
  Timer t;
  {
    std::unique_lock lk(mu);
    t = service.After(Duration::zero(), [&] {
      running.Close();
      std::lock_guard lk2(mu);
      finished.Close();
    });
    ASSERT_TRUE(running.WaitFor(kLong));
    EXPECT_FALSE(t.Stop());
    EXPECT_FALSE(finished.Closed());
  }
  EXPECT_TRUE(finished.WaitFor(kLong));
}

TEST(TimerServiceTest, CallbacksMayStopAndStartTimers) {
  TimerService service;
  Journal journal;
  Latch gate;
  service.After(Duration::zero(), [&] { gate.Wait(); }).Release();
  Timer victim;
  Timer first = service.After(Duration::zero(), [&] {
    journal.Entry(1)();
    EXPECT_TRUE(victim.Stop());
    service.After(Duration::zero(), journal.Entry(3)).Release();
  });
  victim = service.After(Duration::zero(), journal.Entry(2));
  gate.Close();
  Drain(service);
  Drain(service);
  EXPECT_EQ(journal.Order(), (std::vector<int>{1, 3}));
}

TEST(TimerServiceTest, LaterEarlierTimerWakesTheService) {
  TimerService service;
  Timer far = service.After(hours(1), [] {});
  Latch fired;
  Timer near = service.After(milliseconds(1), [&] { fired.Close(); });
  EXPECT_TRUE(fired.WaitFor(kLong));
  Timer forever =
      service.After(Duration::max(), [] { ADD_FAILURE() << "fired at the end of time"; });
  Drain(service);
}

TEST(TimerServiceTest, DestroyingTheServiceDropsPendingCallbacks) {
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  Timer outlives;
  {
    TimerService service;
    service.After(hours(1), [captured] {}).Release();
    outlives = service.After(hours(1), [captured] {});
    captured.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(outlives.Stop());
}

TEST(TimerServiceTest, DefaultIsOneService) {
  EXPECT_EQ(&TimerService::Default(), &TimerService::Default());
  Latch fired;
  TimerService::Default().After(milliseconds(1), [&] { fired.Close(); }).Release();
  EXPECT_TRUE(fired.WaitFor(kLong));
}

TEST(TimerServiceStressTest, ConcurrentAddAndStop) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 300;
  std::atomic<int> runs{0};
  std::atomic<int> stops{0};
  TimerService service;
  {
    TaskGroup tasks;
    for (int t = 0; t < kThreads; ++t) {
      tasks.Go([&, t] {
        std::vector<Timer> mine;
        for (int i = 0; i < kPerThread; ++i) {
          mine.push_back(service.After(milliseconds((i + t) % 4), [&] { ++runs; }));
          if (i % 3 == 0 && mine[i / 2].Stop()) ++stops;
        }
        for (auto& timer : mine) timer.Release();
      });
    }
  }
  // Every timer left is due within a few milliseconds; wait past them.
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(10));
  ctx.Wait();
  Drain(service);
  EXPECT_EQ(runs + stops, kThreads * kPerThread);
}

TEST(RealClockTest, TellsTimeAndFires) {
  Clock& clock = RealClock();
  EXPECT_EQ(&clock, &RealClock());
  const TimePoint before = SteadyClock::now();
  EXPECT_GE(clock.Now(), before);
  EXPECT_LE(std::chrono::abs(clock.WallNow() - std::chrono::system_clock::now()), seconds(5));
  Latch fired;
  Timer t = clock.After(milliseconds(1), [&] { fired.Close(); });
  EXPECT_TRUE(fired.WaitFor(kLong));
  EXPECT_TRUE(clock.Sleep(Context::Background(), milliseconds(1)));
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(clock.Sleep(done, hours(1)));
}

class FakeClockTest : public ::testing::Test {
 protected:
  FakeClock clock_;
};

TEST_F(FakeClockTest, AdvanceFiresDueTimersInOrderOnTheAdvancingThread) {
  const TimePoint start = clock_.Now();
  const auto wall_start = clock_.WallNow();
  std::vector<std::pair<int, Duration>> fired;  // only touched on this thread
  const std::thread::id me = std::this_thread::get_id();
  auto entry = [&](int id) {
    return [&, id] {
      EXPECT_EQ(std::this_thread::get_id(), me);
      fired.emplace_back(id, clock_.Now() - start);
    };
  };
  Timer a = clock_.After(seconds(30), entry(1));
  Timer b = clock_.After(seconds(10), entry(2));
  Timer c = clock_.After(seconds(20), entry(3));
  Timer d = clock_.After(seconds(10), entry(4));
  Timer stopped = clock_.After(seconds(5), entry(99));
  EXPECT_EQ(clock_.Waiters(), 5u);
  EXPECT_TRUE(stopped.Stop());
  EXPECT_EQ(clock_.Waiters(), 4u);

  clock_.Advance(seconds(9));
  EXPECT_TRUE(fired.empty());
  clock_.Advance(seconds(6));  // to 15 s
  EXPECT_EQ(clock_.Now() - start, seconds(15));
  clock_.Advance(seconds(100));
  EXPECT_EQ(clock_.Now() - start, seconds(115));
  EXPECT_EQ(clock_.WallNow() - wall_start, seconds(115));
  EXPECT_EQ(fired, (std::vector<std::pair<int, Duration>>{
                       {2, seconds(10)}, {4, seconds(10)}, {3, seconds(20)}, {1, seconds(30)}}));
  EXPECT_EQ(clock_.Waiters(), 0u);
}

TEST_F(FakeClockTest, TimersAddedWhileAdvancingFireInTheSameAdvance) {
  const TimePoint start = clock_.Now();
  std::vector<Duration> fired;
  Timer later;
  Timer first = clock_.After(seconds(1), [&] {
    fired.push_back(clock_.Now() - start);
    later = clock_.After(seconds(2), [&] { fired.push_back(clock_.Now() - start); });
  });
  Timer now = clock_.After(Duration::zero(), [&] { fired.push_back(clock_.Now() - start); });
  clock_.Advance(seconds(5));
  EXPECT_EQ(fired, (std::vector<Duration>{Duration::zero(), seconds(1), seconds(3)}));
}

TEST_F(FakeClockTest, SleepWakesWhenTimePassesOrContextEnds) {
  TaskGroup tasks;
  std::atomic<int> slept{-1};
  tasks.Go([&] { slept = clock_.Sleep(Context::Background(), seconds(5)) ? 1 : 0; });
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(seconds(4));
  EXPECT_EQ(clock_.Waiters(), 1u);
  EXPECT_EQ(slept, -1);
  clock_.Advance(seconds(1));
  tasks.Wait();
  EXPECT_EQ(slept, 1);

  auto [ctx, cancel] = WithCancel(Context::Background());
  tasks.Go([&, ctx = ctx] { slept = clock_.Sleep(ctx, seconds(5)) ? 1 : 0; });
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  cancel();
  tasks.Wait();
  EXPECT_EQ(slept, 0);
  EXPECT_EQ(clock_.Waiters(), 0u);

  EXPECT_FALSE(clock_.Sleep(ctx, seconds(1)));
  EXPECT_TRUE(clock_.Sleep(Context::Background(), Duration::zero()));
}

TEST_F(FakeClockTest, SleepersWakeInOrderOfTheirTime) {
  TaskGroup tasks;
  Journal journal;
  for (int i : {3, 1, 2}) {
    tasks.Go([&, i] {
      if (clock_.Sleep(Context::Background(), seconds(i))) journal.Entry(i)();
    });
  }
  ASSERT_TRUE(clock_.WaitForWaiters(3));
  for (size_t woken = 1; woken <= 3; ++woken) {
    clock_.Advance(seconds(1));
    // Let the sleeper that just woke record itself before moving on.
    ASSERT_TRUE(journal.WaitForSize(woken));
  }
  tasks.Wait();
  EXPECT_EQ(journal.Order(), (std::vector<int>{1, 2, 3}));
}

TEST_F(FakeClockTest, WaitForWaitersGivesUp) {
  EXPECT_FALSE(clock_.WaitForWaiters(1, milliseconds(1)));
  EXPECT_TRUE(clock_.WaitForWaiters(0, milliseconds(1)));
}

TEST(FakeClockLifetimeTest, TimerOutlivingItsClock) {
  Timer t;
  {
    FakeClock clock;
    t = clock.After(seconds(1), [] { ADD_FAILURE() << "fired without its clock"; });
  }
  EXPECT_FALSE(t.Stop());
}

}  // namespace
}  // namespace pelmora::base
