#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace pelmora::base {

namespace detail {
// Blocks SIGINT and SIGTERM in the calling thread for its lifetime, then restores the mask.
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked();
  ~TerminationSignalsBlocked();
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};
}  // namespace detail

// Starts a thread with the interrupt and terminate signals blocked, whatever the caller's mask.
// The program takes those signals on one watching thread of its own; until that watch exists
// they keep their default effect in the main thread (they end the process), and no other thread
// may ever take them, or a signal meant to be watched would end the process instead.
template <class F>
std::thread StartThread(F&& fn) {
  detail::TerminationSignalsBlocked blocked;
  return std::thread(std::forward<F>(fn));
}

}  // namespace pelmora::base
