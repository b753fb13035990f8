#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/latch.h"
#include "internal/base/task_group.h"

namespace pelmora::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// The kind of a done context's error, or nullptr while it is live.
const ErrorKind* ErrKind(const Context& ctx) {
  auto err = ctx.Err();
  return err ? err->Kind() : nullptr;
}

// Waits (generously) until every AfterFunc posted so far has run: one posted after them on
// the same single thread runs last.
void DrainAfterFuncs() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Latch ran;
  ctx.AfterFunc([&] { ran.Close(); });
  ASSERT_TRUE(ran.WaitFor(std::chrono::seconds(30)));
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(milliseconds(1)));
  AfterFuncHandle h = bg.AfterFunc([] { ADD_FAILURE() << "ran on Background"; });
  EXPECT_TRUE(h.Stop());
  EXPECT_FALSE(Context().Done());
}

TEST(ContextTest, CancelReachesTheSubtreeOnly) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [left, cancel_left] = WithCancel(root);
  auto [right, cancel_right] = WithCancel(root);
  auto [leaf, cancel_leaf] = WithCancel(left);

  cancel_left();
  EXPECT_TRUE(left.Done());
  EXPECT_TRUE(leaf.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(right.Done());
  ASSERT_TRUE(leaf.Err());
  EXPECT_EQ(leaf.Err()->Text(), "context canceled");
  EXPECT_TRUE(Is(*leaf.Err(), kCanceled));

  cancel_root();
  EXPECT_TRUE(root.Done());
  EXPECT_TRUE(right.Done());
  EXPECT_EQ(ErrKind(right), &kCanceled);
}

TEST(ContextTest, FirstCauseWinsAndIsInherited) {
  static constexpr ErrorKind kShutdown{"shutting down"};
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);

  cancel_parent.CancelWithCause(Error(kShutdown, "quit requested"));
  cancel_parent();  // too late: the first cause stays
  cancel_child.CancelWithCause(Error("other"));

  ASSERT_TRUE(parent.Err());
  EXPECT_EQ(parent.Err()->Text(), "quit requested");
  EXPECT_TRUE(Is(*parent.Err(), kShutdown));
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(Is(*child.Err(), kShutdown));

  // A child made after the parent ended starts out done with the parent's cause.
  auto [late, cancel_late] = WithTimeout(parent, hours(1));
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(ErrKind(late), &kShutdown);
}

TEST(ContextTest, CopiesShareCancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context copy = ctx;
  CancelFunc cancel_copy = cancel;
  cancel_copy();
  EXPECT_TRUE(copy.Done());
  EXPECT_TRUE(ctx.Done());
  cancel();  // again: nothing happens
  EXPECT_EQ(ErrKind(ctx), &kCanceled);
}

TEST(ContextTest, DeadlineEndsTheContext) {
  const auto start = SteadyClock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(30));
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_GE(*ctx.Deadline(), start + milliseconds(30));
  ctx.Wait();
  EXPECT_GE(SteadyClock::now(), *ctx.Deadline());
  EXPECT_EQ(ErrKind(ctx), &kDeadlineExceeded);
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  cancel();  // after the deadline: the error stays
  EXPECT_EQ(ErrKind(ctx), &kDeadlineExceeded);
}

TEST(ContextTest, ChildDeadlineIsTheEarlierOfItsOwnAndItsParents) {
  // Far enough apart that a slow machine cannot bring the child's own deadline past its
  // parent's while the contexts are made.
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), milliseconds(500));
  auto [later, cancel_later] = WithTimeout(parent, hours(1));
  auto [earlier, cancel_earlier] = WithTimeout(parent, milliseconds(5));
  auto [plain, cancel_plain] = WithCancel(parent);

  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_EQ(plain.Deadline(), parent.Deadline());
  ASSERT_TRUE(earlier.Deadline());
  EXPECT_LT(*earlier.Deadline(), *parent.Deadline());

  earlier.Wait();
  EXPECT_EQ(ErrKind(earlier), &kDeadlineExceeded);
  // The child's own deadline does not end the parent (unless the parent's passed as well).
  if (parent.Done()) {
    EXPECT_GE(SteadyClock::now(), *parent.Deadline());
  }

  later.Wait();
  EXPECT_GE(SteadyClock::now(), *parent.Deadline());
  EXPECT_EQ(ErrKind(later), &kDeadlineExceeded);
  EXPECT_EQ(ErrKind(plain), &kDeadlineExceeded);
  EXPECT_EQ(ErrKind(parent), &kDeadlineExceeded);
}

TEST(ContextTest, DeadlineEdges) {
  auto [past, c1] = WithDeadline(Context::Background(), SteadyClock::now() - hours(1));
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(ErrKind(past), &kDeadlineExceeded);

  auto [zero, c2] = WithTimeout(Context::Background(), Duration::zero());
  EXPECT_EQ(ErrKind(zero), &kDeadlineExceeded);

  // A huge timeout must not overflow into the past.
  auto [forever, c3] = WithTimeout(Context::Background(), Duration::max());
  EXPECT_FALSE(forever.Done());
  EXPECT_EQ(forever.Deadline(), TimePoint::max());
  EXPECT_FALSE(forever.WaitFor(milliseconds(1)));
  EXPECT_FALSE(forever.WaitFor(Duration::min()));
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(20));
  cancel();
  // Outlive the deadline (waiting on a later one) and look again.
  auto [later, cancel_later] = WithTimeout(Context::Background(), milliseconds(60));
  later.Wait();
  EXPECT_EQ(ErrKind(ctx), &kCanceled);
}

TEST(ContextTest, WaitersWakeOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> woken{0};
  {
    TaskGroup tasks;
    tasks.Go([&, ctx = ctx] {
      ctx.Wait();
      ++woken;
    });
    tasks.Go([&, ctx = ctx] {
      if (ctx.WaitFor(hours(1))) ++woken;
    });
    tasks.Go([&, ctx = ctx] {
      if (ctx.WaitUntil(TimePoint::max())) ++woken;
    });
    cancel();
  }
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(ctx.WaitFor(Duration::zero()));
}

TEST(ContextTest, DroppedChildrenDoNotPileUpInTheParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  for (int i = 0; i < 100; ++i) {
    auto [child, cancel] = WithCancel(parent);
    cancel();
  }
  EXPECT_EQ(parent.ChildrenForTesting(), 0u);
  for (int i = 0; i < 100; ++i) {
    // Neither cancelled nor kept: still collected.
    auto [child, cancel] = WithTimeout(parent, hours(1));
    auto [grandchild, cancel_grandchild] = WithCancel(child);
  }
  EXPECT_EQ(parent.ChildrenForTesting(), 0u);
  {
    auto [child, cancel] = WithCancel(parent);
    EXPECT_EQ(parent.ChildrenForTesting(), 1u);
  }
  EXPECT_EQ(parent.ChildrenForTesting(), 0u);

  // A CancelFunc that outlives its context does nothing.
  CancelFunc orphan;
  {
    auto [child, cancel] = WithCancel(parent);
    orphan = cancel;
  }
  orphan();
  EXPECT_FALSE(parent.Done());
  CancelFunc()();  // a default one as well
}

TEST(ContextTest, ChildKeepsItsAncestorsReachable) {
  // The middle context is dropped by its owner; cancelling the root must still reach the leaf.
  auto [root, cancel_root] = WithCancel(Context::Background());
  Context leaf;
  {
    auto [middle, cancel_middle] = WithCancel(root);
    auto [l, cancel_leaf] = WithCancel(middle);
    leaf = l;
  }
  cancel_root();
  EXPECT_EQ(ErrKind(leaf), &kCanceled);
  EXPECT_EQ(root.ChildrenForTesting(), 0u);
}

TEST(ContextTest, AfterFuncRunsOnceOnTheTimerThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  Latch ran;
  AfterFuncHandle h = ctx.AfterFunc([&] {
    ran_on = std::this_thread::get_id();
    ++runs;
    ran.Close();
  });
  EXPECT_EQ(ctx.AfterFuncsForTesting(), 1u);
  cancel();
  cancel();
  ASSERT_TRUE(ran.WaitFor(std::chrono::seconds(30)));
  DrainAfterFuncs();
  EXPECT_EQ(runs, 1);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(h.Stop());  // already ran
}

TEST(ContextTest, AfterFuncOnADoneContextIsPostedAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::mutex mu;
  bool ran = false;
  Latch done;
  {
    // Holding mu across the call shows fn is not run inline (it would deadlock).
    std::lock_guard lk(mu);
    ctx.AfterFunc([&] {
      std::lock_guard lk2(mu);
      ran = true;
      done.Close();
    });
  }
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(30)));
  std::lock_guard lk(mu);
  EXPECT_TRUE(ran);
}

TEST(ContextTest, AfterFuncStop) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  AfterFuncHandle stopped = ctx.AfterFunc([] { ADD_FAILURE() << "stopped AfterFunc ran"; });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  EXPECT_EQ(ctx.AfterFuncsForTesting(), 0u);

  // Stopped after the context ended but before the posted run: still kept from running.
  auto [blocking, cancel_blocking] = WithCancel(Context::Background());
  Latch gate;
  Latch blocker_running;
  blocking.AfterFunc([&] {
    blocker_running.Close();
    gate.Wait();
  });
  cancel_blocking();
  ASSERT_TRUE(blocker_running.WaitFor(std::chrono::seconds(30)));
  AfterFuncHandle late = ctx.AfterFunc([] { ADD_FAILURE() << "late-stopped AfterFunc ran"; });
  cancel();
  // The timer thread is held by the blocker, so `late` cannot have started yet.
  EXPECT_TRUE(late.Stop());
  gate.Close();
  DrainAfterFuncs();

  AfterFuncHandle none;
  EXPECT_FALSE(none.Stop());
}

TEST(ContextTest, AfterFuncStopDoesNotWaitForARunningFunction) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Latch running;
  Latch release;
  Latch finished;
  AfterFuncHandle h = ctx.AfterFunc([&] {
    running.Close();
    release.Wait();
    finished.Close();
  });
  cancel();
  ASSERT_TRUE(running.WaitFor(std::chrono::seconds(30)));
  EXPECT_FALSE(h.Stop());  // returns while fn is still blocked
  EXPECT_FALSE(finished.Closed());
  release.Close();
  EXPECT_TRUE(finished.WaitFor(std::chrono::seconds(30)));
}

TEST(ContextTest, AfterFuncOutlivesItsHandlesAndTheContextItself) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  Latch by_parent;
  Latch by_cancel;
  CancelFunc cancel_b;
  {
    auto [a, cancel_a] = WithCancel(root);
    a.AfterFunc([&] { by_parent.Close(); });  // handle dropped at once
    auto [b, cb] = WithCancel(root);
    b.AfterFunc([&] { by_cancel.Close(); });
    cancel_b = cb;
  }
  // Neither context has an owner any more; the waiting functions keep them reachable.
  EXPECT_EQ(root.ChildrenForTesting(), 2u);
  cancel_b();
  EXPECT_TRUE(by_cancel.WaitFor(std::chrono::seconds(30)));
  cancel_root();
  EXPECT_TRUE(by_parent.WaitFor(std::chrono::seconds(30)));
}

TEST(ContextTest, Sleep) {
  EXPECT_TRUE(Sleep(Context::Background(), milliseconds(1)));
  EXPECT_TRUE(Sleep(Context::Background(), Duration::zero()));

  auto [done, cancel_done] = WithCancel(Context::Background());
  cancel_done();
  EXPECT_FALSE(Sleep(done, hours(1)));
  EXPECT_FALSE(Sleep(done, Duration::zero()));

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> result{true};
  Latch started;
  TaskGroup tasks;
  tasks.Go([&, ctx = ctx] {
    started.Close();
    result = Sleep(ctx, hours(1));
  });
  started.Wait();
  cancel();
  tasks.Wait();
  EXPECT_FALSE(result);

  auto [timed, cancel_timed] = WithTimeout(Context::Background(), milliseconds(10));
  EXPECT_FALSE(Sleep(timed, hours(1)));
  EXPECT_EQ(ErrKind(timed), &kDeadlineExceeded);
}

// Many threads build, cancel and stop at once while the root is cancelled under them; every
// AfterFunc either runs exactly once or is stopped, never both, never neither.
TEST(ContextStressTest, ConcurrentCancelsAndAfterFuncs) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  std::atomic<int> stops{0};
  std::vector<std::atomic<int>> per(kThreads * kPerThread);
  {
    TaskGroup tasks;
    for (int t = 0; t < kThreads; ++t) {
      tasks.Go([&, t, root = root, cancel_root = cancel_root] {
        for (int i = 0; i < kPerThread; ++i) {
          const int id = t * kPerThread + i;
          auto [ctx, cancel] = WithTimeout(root, milliseconds(i % 3));
          auto [child, cancel_child] = WithCancel(ctx);
          AfterFuncHandle h = child.AfterFunc([&, id] {
            per[id].fetch_add(1);
            ++runs;
          });
          if (i % 2 == 0) cancel();
          if (i % 4 == 1 && h.Stop()) {
            per[id].fetch_add(1);
            ++stops;
          }
          if (t == 0 && i == kPerThread / 2) cancel_root();
        }
      });
    }
  }
  cancel_root();  // ends everything that neither a timeout nor a cancel ended
  DrainAfterFuncs();
  EXPECT_EQ(runs + stops, kThreads * kPerThread);
  for (auto& p : per) EXPECT_EQ(p.load(), 1);
  EXPECT_EQ(root.ChildrenForTesting(), 0u);
}

}  // namespace
}  // namespace pelmora::base
