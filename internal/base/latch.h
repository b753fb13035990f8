#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/base/context.h"

namespace pelmora::base {

// A gate that closes once and stays closed; waiters are released when it closes.
// Thread-safe.
class Latch {
 public:
  // Closes the latch; answers true for the call that closed it.
  bool Close();
  bool Closed() const;
  void Wait() const;
  // Answers true when the latch closed within d.
  bool WaitFor(Duration d) const;
  // Answers true when the latch closed before ctx ended.
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace pelmora::base
