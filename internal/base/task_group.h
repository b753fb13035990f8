#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "internal/base/context.h"

namespace pelmora::base {

// Owns the tasks ("a task of its own") a component starts: each runs on its own thread.
// The owner waits for them before it dies; the destructor waits for every task without a
// bound, so an owner that must give up after a bound cancels its tasks' context first.
// Thread-safe; Go() may be called from a task of the same group.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread. Answers false, without running fn, once Close() was called.
  bool Go(std::function<void()> fn);

  // Waits until no task runs.
  void Wait();
  // Waits at most d; answers true when no task runs.
  bool WaitFor(Duration d);
  // Refuses new tasks from now on (tasks already started go on).
  void Close();
  size_t Running() const;

 private:
  struct Task;
  void reapLocked(std::unique_lock<std::mutex>& lk);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  size_t running_ = 0;
  bool closed_ = false;
};

}  // namespace pelmora::base
