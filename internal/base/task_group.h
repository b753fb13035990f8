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
// A finished task's thread is joined by the next task to finish (or by the destructor), so
// at most one finished thread is ever left unjoined.
//
// Thread-safe. Go() may be called from a task of the same group. Wait() and WaitFor() called
// from one of the group's own tasks do not count the calling task: they wait for all the
// other tasks (two tasks waiting for each other this way still wait forever). A task must
// not destroy its own group.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread. Answers false, without running fn, once Close() was called
  // (or when the system refuses a new thread). fn must not throw.
  bool Go(std::function<void()> fn);

  // Waits until no task runs.
  void Wait();
  // Waits at most d; answers true when no task runs.
  bool WaitFor(Duration d);
  // Refuses new tasks from now on (tasks already started go on).
  void Close();
  // Tasks started and not yet finished (the caller included, when it is one of them).
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
  };
  // Called by a task's thread when its function returned.
  void finish(std::list<Task>::iterator self);
  // How many running tasks a Wait() by the calling thread must not wait for (itself).
  size_t selfCount() const;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;  // running tasks
  std::thread finished_;   // the last finished task, joined by the next to finish
  size_t running_ = 0;
  bool closed_ = false;
};

}  // namespace pelmora::base
