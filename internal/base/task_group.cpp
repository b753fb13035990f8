#include "internal/base/task_group.h"

#include <system_error>
#include <utility>

#include "internal/base/thread.h"

namespace pelmora::base {

namespace {

// The group whose task this thread runs; every task thread runs exactly one task.
thread_local const TaskGroup* current_group = nullptr;

}  // namespace

TaskGroup::~TaskGroup() {
  std::thread last;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
    last = std::move(finished_);
  }
  // Each finished thread joins the one that finished before it, so joining the last one
  // waits for them all.
  if (last.joinable()) last.join();
}

bool TaskGroup::Go(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  auto it = tasks_.emplace(tasks_.end());
  try {
    // The new thread cannot reach finish() before this lock is released, so `it` is
    // complete by then.
    it->thread = StartThread([this, it, fn = std::move(fn)]() mutable {
      current_group = this;
      fn();
      fn = nullptr;
      finish(it);
    });
  } catch (const std::system_error&) {
    tasks_.erase(it);
    return false;
  }
  ++running_;
  return true;
}

void TaskGroup::finish(std::list<Task>::iterator self) {
  std::thread previous;
  {
    std::lock_guard lk(mu_);
    previous = std::move(finished_);
    finished_ = std::move(self->thread);
    tasks_.erase(self);
    --running_;
    // Notified under the lock: a waiting destructor may free the group as soon as it sees
    // running_ reach zero.
    cv_.notify_all();
  }
  // `this` may be gone from here on.
  if (previous.joinable()) previous.join();
}

size_t TaskGroup::selfCount() const { return current_group == this ? 1 : 0; }

void TaskGroup::Wait() {
  const size_t self = selfCount();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ <= self; });
}

bool TaskGroup::WaitFor(Duration d) {
  const size_t self = selfCount();
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, detail::SaturatingAdd(SteadyClock::now(), d),
                        [&] { return running_ <= self; });
}

void TaskGroup::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace pelmora::base
