#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "internal/base/context.h"

namespace pelmora::base {

// A one-shot timer's handle. Stop() keeps the callback from running if it has not started
// and never waits for a running callback (callbacks may take locks the stopper holds), so a
// callback re-checks under its own lock whether it is still wanted. Destroying the handle
// stops the timer; Release() lets it fire unowned. Thread-safe.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // True when this call kept the callback from running.
  bool Stop();
  // Gives up ownership: the callback runs when due even though the handle is gone.
  void Release();
  // True while the handle holds a timer: from After/At until Stop() or Release(). A handle
  // whose callback already ran stays armed (Stop() then answers false).
  bool Armed() const { return static_cast<bool>(s_); }

  struct State;
  explicit Timer(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

// The process's timer service: one thread, started with the first timer, that runs due
// callbacks in order of their time (timers due at the same time in the order they were
// added), outside the service's lock. Callbacks must be short and must not throw; they hand
// longer work to a task of their own. Context deadlines and AfterFuncs run here too.
// Thread-safe. Destroying a service drops its pending callbacks and waits for a running one,
// so it must not be destroyed from its own callback; Default() is never destroyed.
class TimerService {
 public:
  static TimerService& Default();
  Timer After(Duration d, std::function<void()> fn);
  Timer At(TimePoint t, std::function<void()> fn);

  ~TimerService();
  TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Time as components see it: the real clock in the program, a hand-advanced clock in tests.
// Components whose behaviour hangs on timers take a Clock instead of reading time themselves.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  // A one-shot timer on this clock.
  virtual Timer After(Duration d, std::function<void()> fn) = 0;
  // Sleeps for d on this clock unless ctx ends first; true when the whole time passed.
  virtual bool Sleep(const Context& ctx, Duration d) = 0;
};

// The real clock, backed by the steady clock and the timer service.
Clock& RealClock();

// A clock that moves only when told, starting at the real time of its creation. Timers fire,
// and sleepers wake, inside Advance(), on the advancing thread, in order of their due time;
// Now() seen from a firing callback is that callback's due time, and timers a callback adds
// that fall due before the end of the advance fire in the same Advance(). A timer with no
// delay fires at the next Advance(), Advance(0) included. Thread-safe.
class FakeClock : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;
  TimePoint Now() override;
  std::chrono::system_clock::time_point WallNow() override;
  Timer After(Duration d, std::function<void()> fn) override;
  bool Sleep(const Context& ctx, Duration d) override;

  // Moves time forward by d, firing everything due on the way.
  void Advance(Duration d);
  // Blocks until at least n timers or sleepers are waiting on this clock (for tests that must
  // know a task has reached its wait before advancing); false after the real-time limit.
  bool WaitForWaiters(size_t n, Duration limit = std::chrono::seconds(10));
  size_t Waiters();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelmora::base
