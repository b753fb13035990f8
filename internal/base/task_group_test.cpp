#include "internal/base/task_group.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "internal/base/latch.h"
#include "internal/base/timer.h"

namespace pelmora::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kHangBound = seconds(30);  // a bound that only a hang reaches

TEST(TaskGroupTest, WaitWaitsForEveryTask) {
  std::atomic<int> done{0};
  Latch release;
  TaskGroup tasks;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(tasks.Go([&] {
      release.Wait();
      ++done;
    }));
  }
  EXPECT_EQ(tasks.Running(), 5u);
  EXPECT_FALSE(tasks.WaitFor(milliseconds(5)));
  release.Close();
  tasks.Wait();
  EXPECT_EQ(done, 5);
  EXPECT_EQ(tasks.Running(), 0u);
  EXPECT_TRUE(tasks.WaitFor(Duration::zero()));
  tasks.Wait();  // nothing running: returns at once
}

TEST(TaskGroupTest, TaskThreadsAreTheirOwn) {
  std::thread::id a;
  std::thread::id b;
  TaskGroup tasks;
  tasks.Go([&] { a = std::this_thread::get_id(); });
  tasks.Go([&] { b = std::this_thread::get_id(); });
  tasks.Wait();
  EXPECT_NE(a, std::this_thread::get_id());
  EXPECT_NE(a, b);
}

// Only the program's signal watch may take the interrupt and terminate signals: tasks and
// timers start with them blocked, whatever the starting thread's mask, which stays as it was.
TEST(TaskGroupTest, TasksAndTimersStartWithTerminationSignalsBlocked) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t saved;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, &saved), 0);
  auto blocked = [] {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1;
  };
  std::atomic<bool> inTask{false};
  {
    TaskGroup g;
    g.Go([&] { inTask = blocked(); });
  }
  EXPECT_TRUE(inTask);
  TimerService timers;
  Latch fired;
  std::atomic<bool> inTimer{false};
  Timer t = timers.After(std::chrono::milliseconds(1), [&] {
    inTimer = blocked();
    fired.Close();
  });
  ASSERT_TRUE(fired.WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(inTimer);
  EXPECT_FALSE(blocked()) << "the caller's mask is its own again";
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

TEST(TaskGroupTest, CloseRefusesNewTasksButLetsRunningOnesFinish) {
  Latch release;
  std::atomic<bool> finished{false};
  std::atomic<bool> inner_accepted{true};
  TaskGroup tasks;
  ASSERT_TRUE(tasks.Go([&] {
    release.Wait();
    inner_accepted = tasks.Go([] { ADD_FAILURE() << "ran after Close"; });
    finished = true;
  }));
  tasks.Close();
  EXPECT_FALSE(tasks.Go([] { ADD_FAILURE() << "ran after Close"; }));
  release.Close();
  EXPECT_TRUE(tasks.WaitFor(kHangBound));
  EXPECT_TRUE(finished);
  EXPECT_FALSE(inner_accepted);
}

TEST(TaskGroupTest, NestedGoIsWaitedFor) {
  // A binary tree of tasks five deep, each started by its parent task just before it ends.
  std::atomic<int> ran{0};
  TaskGroup tasks;
  std::function<void(int)> spawn = [&](int depth) {
    ++ran;
    if (depth < 5) {
      ASSERT_TRUE(tasks.Go([&, depth] { spawn(depth + 1); }));
      ASSERT_TRUE(tasks.Go([&, depth] { spawn(depth + 1); }));
    }
  };
  tasks.Go([&] { spawn(1); });
  tasks.Wait();
  EXPECT_EQ(ran, 31);
  EXPECT_EQ(tasks.Running(), 0u);
}

TEST(TaskGroupTest, WaitFromATaskDoesNotCountItself) {
  Latch release_worker;
  Latch supervisor_waiting;
  std::atomic<bool> worker_done{false};
  std::atomic<bool> saw_worker_done{false};
  std::atomic<bool> wait_for_result{true};
  std::atomic<bool> alone{false};
  TaskGroup tasks;
  tasks.Go([&] {
    tasks.Go([&] {
      release_worker.Wait();
      worker_done = true;
    });
    // The worker is still blocked: WaitFor times out instead of counting this task.
    wait_for_result = tasks.WaitFor(milliseconds(5));
    supervisor_waiting.Close();
    tasks.Wait();
    saw_worker_done = worker_done.load();
  });
  ASSERT_TRUE(supervisor_waiting.WaitFor(kHangBound));
  EXPECT_FALSE(wait_for_result);
  release_worker.Close();
  tasks.Wait();
  EXPECT_TRUE(saw_worker_done);

  // Alone in its group, a task's Wait returns at once.
  tasks.Go([&] {
    tasks.Wait();
    alone = tasks.WaitFor(Duration::zero());
  });
  tasks.Wait();
  EXPECT_TRUE(alone);
}

TEST(TaskGroupTest, DestructorWaitsForEveryTask) {
  std::atomic<int> done{0};
  Latch release;
  {
    TaskGroup tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.Go([&] {
        release.Wait();
        ++done;
      });
    }
    release.Close();
  }
  EXPECT_EQ(done, 3);
}

TEST(TaskGroupTest, TaskFunctionIsReleasedBeforeWaitReturns) {
  // What a task captured is gone by the time the owner's Wait returns, so the owner may tear
  // down what the capture pointed at.
  auto resource = std::make_shared<int>(7);
  std::weak_ptr<int> watch = resource;
  TaskGroup tasks;
  tasks.Go([resource = std::move(resource)] { EXPECT_EQ(*resource, 7); });
  tasks.Wait();
  EXPECT_TRUE(watch.expired());
}

TEST(TaskGroupStressTest, ManyShortTasksFromManyThreads) {
  constexpr int kSpawners = 4;
  constexpr int kEach = 100;
  std::atomic<int> done{0};
  TaskGroup tasks;
  for (int s = 0; s < kSpawners; ++s) {
    tasks.Go([&] {
      for (int i = 0; i < kEach; ++i) tasks.Go([&] { ++done; });
    });
  }
  tasks.Wait();
  EXPECT_EQ(done, kSpawners * kEach);
}

}  // namespace
}  // namespace pelmora::base
