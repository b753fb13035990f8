#include "internal/base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/task_group.h"

namespace pelmora::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(QueueTest, BoundedFifo) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);

  Queue<int> zero(0);  // taken as one
  EXPECT_TRUE(zero.TryPush(1));
  EXPECT_FALSE(zero.TryPush(2));
}

TEST(QueueTest, RefusedPushLeavesTheValueWithTheCaller) {
  Queue<std::unique_ptr<int>> q(1);
  ASSERT_TRUE(q.TryPush(std::make_unique<int>(1)));
  auto v = std::make_unique<int>(2);
  EXPECT_FALSE(q.TryPush(std::move(v)));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 2);

  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(q.Push(std::move(v), done));
  ASSERT_TRUE(v);

  q.Close();
  ASSERT_TRUE(q.TryPop());
  EXPECT_FALSE(q.Push(std::move(v), Context::Background()));
  EXPECT_TRUE(v);

  // Copies and braced values go in as well.
  Queue<std::pair<int, std::string>> pairs(2);
  const std::pair<int, std::string> kept{1, "one"};
  EXPECT_TRUE(pairs.TryPush(kept));
  EXPECT_TRUE(pairs.Push({2, "two"}, Context::Background()));
  EXPECT_EQ(pairs.TryPop()->second, "one");
  EXPECT_EQ(pairs.TryPop()->second, "two");
}

TEST(QueueTest, CloseRefusesPushesButDrains) {
  Queue<int> q(4);
  ASSERT_TRUE(q.TryPush(1));
  q.Close();
  EXPECT_FALSE(q.TryPush(2));
  EXPECT_FALSE(q.Push(2, Context::Background()));
  EXPECT_EQ(q.Pop(Context::Background()), 1);
  EXPECT_EQ(q.Pop(Context::Background()), std::nullopt);
  EXPECT_EQ(q.PopFor(hours(1)), std::nullopt);
}

TEST(QueueTest, PopForTimesOut) {
  Queue<int> q(1);
  EXPECT_EQ(q.PopFor(milliseconds(1)), std::nullopt);
  ASSERT_TRUE(q.TryPush(5));
  EXPECT_EQ(q.PopFor(Duration::max()), 5);
}

TEST(QueueTest, AQueuedItemIsHandedOutEvenWhenTheContextEnded) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TryPush(9));
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(q.Pop(done), 9);
  EXPECT_EQ(q.Pop(done), std::nullopt);
}

// A blocked Push or Pop ends for each of the ways its wait can end.
TEST(QueueTest, BlockedCallsEnd) {
  enum class How { kCancel, kClose, kDeadline, kRoom };
  for (How how : {How::kCancel, How::kClose, How::kDeadline, How::kRoom}) {
    SCOPED_TRACE(static_cast<int>(how));
    Queue<int> full(1);
    ASSERT_TRUE(full.TryPush(0));
    Queue<int> empty(1);
    auto [ctx, cancel] = how == How::kDeadline
                             ? WithTimeout(Context::Background(), milliseconds(20))
                             : WithCancel(Context::Background());
    std::atomic<int> pushed{-1};
    std::optional<int> popped;
    {
      TaskGroup tasks;
      tasks.Go([&, ctx = ctx] { pushed = full.Push(1, ctx) ? 1 : 0; });
      tasks.Go([&, ctx = ctx] { popped = empty.Pop(ctx); });
      switch (how) {
        case How::kCancel:
          cancel();
          break;
        case How::kClose:
          full.Close();
          empty.Close();
          break;
        case How::kDeadline:
          break;
        case How::kRoom:
          EXPECT_EQ(full.Pop(Context::Background()), 0);
          EXPECT_TRUE(empty.Push(7, Context::Background()));
          break;
      }
    }
    if (how == How::kRoom) {
      EXPECT_EQ(pushed, 1);
      EXPECT_EQ(full.TryPop(), 1);
      EXPECT_EQ(popped, 7);
    } else {
      EXPECT_EQ(pushed, 0);
      EXPECT_EQ(popped, std::nullopt);
    }
  }
}

TEST(QueueTest, LateWakeUpAfterTheQueueIsGone) {
  // The cancel's wake-up may still be on its way when the woken Pop has returned and the
  // queue is destroyed; it must not reach the dead queue (checked by the sanitizers).
  for (int i = 0; i < 50; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto q = std::make_unique<Queue<int>>(1);
    {
      TaskGroup tasks;
      tasks.Go([&, ctx = ctx] { EXPECT_EQ(q->Pop(ctx), std::nullopt); });
      cancel();
    }
    q.reset();
    EXPECT_EQ(ctx.AfterFuncsForTesting(), 0u);
  }
}

TEST(QueueStressTest, EveryItemDeliveredOnce) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kEach = 500;
  Queue<int> q(8);
  std::vector<std::atomic<int>> seen(kProducers * kEach);
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    TaskGroup consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.Go([&, ctx = ctx] {
        while (auto v = q.Pop(ctx)) seen[*v].fetch_add(1);
      });
    }
    {
      TaskGroup producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.Go([&, p, ctx = ctx] {
          for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.Push(p * kEach + i, ctx));
        });
      }
    }
    q.Close();  // consumers drain what is left, then stop
  }
  for (auto& s : seen) EXPECT_EQ(s.load(), 1);
  EXPECT_EQ(ctx.AfterFuncsForTesting(), 0u);
}

TEST(QueueStressTest, CancelWhileBlocked) {
  // Many waiters blocked on full and empty queues, cancelled together.
  Queue<int> full(1);
  ASSERT_TRUE(full.TryPush(0));
  Queue<int> empty(1);
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> ended{0};
    {
      TaskGroup tasks;
      for (int i = 0; i < 4; ++i) {
        tasks.Go([&, ctx = ctx] {
          if (!full.Push(1, ctx)) ++ended;
        });
        tasks.Go([&, ctx = ctx] {
          if (!empty.Pop(ctx)) ++ended;
        });
      }
      cancel();
    }
    EXPECT_EQ(ended, 8);
  }
}

}  // namespace
}  // namespace pelmora::base
