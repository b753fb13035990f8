#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal/base/context.h"

namespace pelmora::base {

// A gate that closes once and stays closed; waiters are released when it closes.
// Thread-safe. The latch may be destroyed as soon as no call on it is running: a late
// context wake-up from Wait(ctx) reaches the state only through a weak reference.
class Latch {
 public:
  Latch();
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Closes the latch; answers true for the call that closed it.
  bool Close();
  bool Closed() const;
  void Wait() const;
  // Answers true when the latch closed within d.
  bool WaitFor(Duration d) const;
  // Answers true when the latch closed before ctx ended (true as well when it is closed and
  // ctx has ended too).
  bool Wait(const Context& ctx) const;

 private:
  struct Inner {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };
  std::shared_ptr<Inner> in_;
};

}  // namespace pelmora::base
