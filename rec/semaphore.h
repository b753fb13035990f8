#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "internal/base/context.h"

namespace pelmora::rec {

// A counting semaphore: signal() adds one, a wait takes one. Thread-safe.
class Semaphore {
 public:
  explicit Semaphore(int64_t count = 0) : count_(count) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void signal();
  // Takes one within d; false when d passed first.
  bool waitFor(base::Duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_;
};

// Waits for the semaphore for at most `seconds` (not a number, or not above 0: only takes what
// is there already); true when it was signalled in time. The waiting task is a thread of its
// own, so the wait holds up nothing else.
bool waitSem(Semaphore& sem, double seconds);

// Seconds as a duration, 0 for a time that is not above 0 (or not a number), saturating.
base::Duration secondsToDuration(double seconds);

}  // namespace pelmora::rec
