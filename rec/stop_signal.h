#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/latch.h"
#include "rec/main_loop.h"
#include "rec/output.h"

namespace pelmora::rec {

// One stop state with one reason for a run: the interrupt or terminate signal ("signal 2",
// "signal 15") or the end of the recording length ("seconds"), whichever comes first. Sleeps
// on it end early when the stop comes.
//
// Once made, the interrupt and terminate signals no longer end the process: the main loop's
// signal sources turn each into a `fire` on the loop's thread. Signal sources and sleep timers
// hold only weak references, so once the object is gone they do nothing.
//
// THREAD SAFETY: every method may be called from any thread. `sleep` and `wait` block the
// calling task (never the main loop's thread, whose timers wake them). The lock is never held
// while a sleeper is resumed or a line is printed.
class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  // Installs the two signal sources on the loop (terminate first, then interrupt).
  static std::shared_ptr<StopSignal> Make(MainLoop& loop);
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Records the stop (the first reason wins) and wakes every sleeper.
  void fire(const std::string& reason);
  // Stopped by a signal (the reason begins with "signal").
  bool signaled() const;
  // The first stop reason; empty while running.
  std::string why() const;

  // Returns after `seconds`, or earlier when a stop is fired; at once when already stopped or
  // when `seconds` is not above 0 (then without looking at the stop state).
  void sleep(double seconds);
  // Sleeps, records "seconds" (which loses to an earlier signal) and prints the `stop` line
  // with the reason that came first (through `print` when given).
  void wait(double seconds);
  void wait(double seconds, const std::function<void(const Json::Object&)>& print);

  // Sleepers waiting now.
  size_t sleepersForTesting() const;

 private:
  explicit StopSignal(MainLoop& loop) : loop_(loop) {}
  void wake(int64_t n);

  MainLoop& loop_;
  std::vector<MainLoop::SignalSource> sources_;
  mutable std::mutex lock_;
  bool stopped_ = false;
  std::string why_;
  std::map<int64_t, std::shared_ptr<base::Latch>> waiters_;
  int64_t next_ = 0;
};

}  // namespace pelmora::rec
