#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/base/timer.h"

namespace pelmora::desktop {

// The tool-call turn: room for one holder. Waiters queue in order of arrival and the turn
// passes straight from the holder to the first waiter still waiting, so a call that came first
// runs first.
//
// THREAD SAFETY: every method may be called from any thread. Wake-ups of the timer and the
// context reach the waiters through a shared state, never through the object itself.
class turnGate {
 public:
  turnGate();
  turnGate(const turnGate&) = delete;
  turnGate& operator=(const turnGate&) = delete;

  enum class outcome { kTurn, kTimeout, kDropped };

  // Takes the turn when nobody holds it or waits for it; never waits.
  bool TryTake();
  // Waits for the first of: the turn, `wait` passing on `clock`, the end of `ctx`. When more
  // than one is ready at once, any may be taken. kTurn means the caller holds the turn.
  outcome Take(const base::Context& ctx, base::Clock& clock, base::Duration wait);
  // Gives the turn back, to the first waiter still waiting when there is one.
  void Give();
  // Whether somebody holds the turn.
  bool Held() const;

 private:
  struct state;
  std::shared_ptr<state> s_;
};

}  // namespace pelmora::desktop
