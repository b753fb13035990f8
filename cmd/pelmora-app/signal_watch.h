#pragma once

#include <thread>

#include "internal/base/context.h"

namespace pelmora::cmd {

// Ignores SIGPIPE: a peer that goes away shows up as a write error. Called first thing in main.
// SIGINT and SIGTERM keep their default effect (they end the process) until the watch below
// exists; every thread the program starts has them blocked from its first instruction
// (base::StartThread), so once the watch runs it is the only taker.
void IgnoreBrokenPipes();

// Turns SIGINT and SIGTERM into the cancellation of a context, read on a thread of its own;
// blocks them in the calling (main) thread.
// Destroying the watch stops that thread and lets the calling thread take the signals again
// with their default handling. When the watch cannot be set up, the signals keep their default
// handling from the start, so they still end the process.
class SignalWatch {
 public:
  explicit SignalWatch(base::CancelFunc cancel);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  int sigfd_ = -1;
  int stopfd_ = -1;
  std::thread thread_;
};

}  // namespace pelmora::cmd
