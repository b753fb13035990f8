#include "internal/base/latch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "internal/base/task_group.h"

namespace pelmora::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(LatchTest, ClosesOnce) {
  Latch latch;
  EXPECT_FALSE(latch.Closed());
  EXPECT_TRUE(latch.Close());
  EXPECT_FALSE(latch.Close());
  EXPECT_TRUE(latch.Closed());
  latch.Wait();
  EXPECT_TRUE(latch.WaitFor(Duration::zero()));
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  // Closed and the context ended as well: the latch's answer wins.
  EXPECT_TRUE(latch.Wait(done));
}

TEST(LatchTest, WaitForTimesOut) {
  Latch latch;
  EXPECT_FALSE(latch.WaitFor(milliseconds(1)));
  EXPECT_FALSE(latch.WaitFor(Duration::min()));
}

TEST(LatchTest, CloseReleasesEveryWaiter) {
  Latch latch;
  std::atomic<int> released{0};
  {
    TaskGroup tasks;
    tasks.Go([&] {
      latch.Wait();
      ++released;
    });
    tasks.Go([&] {
      if (latch.WaitFor(hours(1))) ++released;
    });
    tasks.Go([&] {
      if (latch.Wait(Context::Background())) ++released;
    });
    EXPECT_TRUE(latch.Close());
  }
  EXPECT_EQ(released, 3);
}

TEST(LatchTest, WaitWithContextEndsWithTheContext) {
  Latch latch;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> result{-1};
  {
    TaskGroup tasks;
    tasks.Go([&, ctx = ctx] { result = latch.Wait(ctx) ? 1 : 0; });
    cancel();
  }
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(latch.Closed());

  auto [timed, c] = WithTimeout(Context::Background(), milliseconds(10));
  EXPECT_FALSE(latch.Wait(timed));
}

TEST(LatchTest, LateWakeUpAfterTheLatchIsGone) {
  // The cancel's wake-up may still be on its way when the woken Wait has returned and the
  // latch is destroyed; it must not reach the dead latch (checked by the sanitizers).
  for (int i = 0; i < 50; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto latch = std::make_unique<Latch>();
    {
      TaskGroup tasks;
      tasks.Go([&, ctx = ctx] { EXPECT_FALSE(latch->Wait(ctx)); });
      cancel();
    }
    latch.reset();
  }
}

}  // namespace
}  // namespace pelmora::base
