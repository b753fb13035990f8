#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace pelmora::base {

using SteadyClock = std::chrono::steady_clock;
using Duration = SteadyClock::duration;
using TimePoint = SteadyClock::time_point;

// A configured duration, or `def` when it is zero or negative (not configured).
inline Duration OrDefault(Duration d, Duration def) { return d > Duration::zero() ? d : def; }

namespace detail {
struct ContextState;
// t + d, clamped to the range of TimePoint (so "wait for Duration::max()" means forever).
TimePoint SaturatingAdd(TimePoint t, Duration d);
}  // namespace detail

class AfterFuncHandle;

// A cancellation tree with deadlines and a cause, in the manner of Go's context.Context.
// A Context is a cheap, copyable handle; copies observe the same cancellation. A child is
// done when it is cancelled, its deadline passes, or its parent is done; cancelling a child
// never affects its parent. Thread-safe.
class Context {
 public:
  // The root context: never done.
  static Context Background();

  Context();  // Background()

  // True once the context is done.
  bool Done() const;
  // Why the context is done (kCanceled or kDeadlineExceeded, or a cause given to
  // CancelWithCause); nullopt while it is live.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const;

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or the time passes; answers Done().
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;

  // Runs fn once, on the timer service's thread, when the context is done (posted at once if
  // it already is). The returned handle's Stop() keeps fn from running if it has not started;
  // it never waits for a running fn. Dropping the handle does not stop it: a waiting fn keeps
  // its context alive (and cancellable through its CancelFunc or parent) until the context
  // is done or the fn is stopped. On Background() fn never runs.
  AfterFuncHandle AfterFunc(std::function<void()> fn) const;

  // Live children and waiting AfterFuncs registered on this context, so tests can check that
  // nothing piles up in a long-lived parent.
  size_t ChildrenForTesting() const;
  size_t AfterFuncsForTesting() const;

 private:
  friend struct detail::ContextState;
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, TimePoint);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// Cancels the context it was made with, and all its children. Copyable; calling it again
// does nothing. It holds the context weakly: once nothing else refers to the context,
// dropping the CancelFunc without calling it leaks nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Cancels with this error as the cause (reported by Err()).
  void CancelWithCause(Error cause) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  explicit CancelFunc(std::weak_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::weak_ptr<detail::ContextState> s_;
};

class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  // True when this call kept the function from running.
  bool Stop();

 private:
  friend class Context;
  friend struct detail::ContextState;
  struct Slot;
  explicit AfterFuncHandle(std::shared_ptr<Slot> s) : s_(std::move(s)) {}
  std::shared_ptr<Slot> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Sleeps for d unless the context ends first. Answers true when the whole time passed,
// false when the context ended (or had already ended).
bool Sleep(const Context& ctx, Duration d);

}  // namespace pelmora::base
