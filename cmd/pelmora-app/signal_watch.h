#pragma once

#include <thread>

#include "internal/base/context.h"

namespace pelmora::cmd {

// Blocks SIGINT and SIGTERM in the calling thread and ignores SIGPIPE. Called first thing in
// main, before any thread exists, so every later thread inherits the mask and the signals are
// only ever read by the watch below.
void BlockTerminationSignals();

// Turns SIGINT and SIGTERM into the cancellation of a context, read on a thread of its own.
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
