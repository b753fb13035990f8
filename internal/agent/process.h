#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/proc/proc.h"

// The engines' child processes: every engine command starts through Cmd and a starter (Spawn,
// or the replacement a Sys carries) and is handled through Proc. Each engine command leads a
// process group of its own, so an interrupt or a kill reaches everything it started that stayed
// in its group.
namespace pelmora::agent {

// A stream copied into a child's standard input while the child runs (Cmd::Input).
class Input {
 public:
  virtual ~Input() = default;
  // Waits for the next bytes: some bytes, an empty text at the end of the stream, or an error
  // (the stream's failure, or ctx's error when ctx ends first). Called from one task at a time.
  virtual base::Result<std::string> Read(const base::Context& ctx) = 0;
  // Called once when copying has ended for any reason (the stream ended, the child's input
  // failed, the child ended): nothing more will be read.
  virtual void CloseRead() {}
};

// A write or read on a pipe whose other side (or this side) was closed.
inline constexpr base::ErrorKind ErrClosedPipe{"io: read/write on closed pipe"};

// An in-memory pipe whose read side is a child's Input: the writer's bytes go to the child in
// order, and closing the pipe closes the child's standard input.
//
// THREAD SAFETY: every method may be called from any task; writes are serialised.
class InputPipe final : public Input {
 public:
  InputPipe();
  // Blocks until the reader has taken every byte. Fails with ErrClosedPipe once either side is
  // closed, also while waiting; the bytes taken before that reached the reader.
  base::Status Write(std::string_view data);
  // Ends the stream: the reader gets its end (a write still waiting fails).
  void Close();

  base::Result<std::string> Read(const base::Context& ctx) override;
  // The reader is gone: writes fail from now on instead of waiting for it.
  void CloseRead() override;

 private:
  struct State;
  std::mutex write_mu_;  // one writer at a time
  std::shared_ptr<State> s_;
};

// The command to start.
struct Cmd {
  std::string Path;               // the executable's full path
  std::vector<std::string> Args;  // the arguments after the program name
  // The child's whole environment (name=value entries); absent: the application's own.
  std::optional<std::vector<std::string>> Env;
  std::string Dir;    // working folder; empty: the application's
  std::string Stdin;  // written to the child's standard input when Input is absent
  // Copied into the child's standard input while it runs; replaces Stdin. With neither Input
  // nor a non-empty Stdin the child reads the null device.
  std::shared_ptr<agent::Input> Input;
  // Once the child has ended, whatever is left in its process group is killed before the child
  // is reaped, so nothing it started in its group outlives it.
  bool KillGroupOnExit = false;
};

// A child's standard output, read as it comes.
class Stream {
 public:
  static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();
  virtual ~Stream() = default;
  // Hands every chunk read to fn, in order, until the end of the stream or until max bytes
  // have been handed over (both success; beyond max nothing is read), or until reading stops
  // early: ctx's error, ErrClosed once the stream has been closed, or a read failure.
  // One reader at a time.
  virtual base::Status Read(const base::Context& ctx, size_t max,
                            const std::function<void(std::string_view)>& fn) = 0;
};

// The standard output was closed while being read: by Wait, 3 s after Kill, or because the
// child ended and something it left behind kept the pipe open past the output wait.
inline constexpr base::ErrorKind ErrClosed{"read |0: file already closed"};

// How waiting for a child ended when it did not exit with status 0.
struct WaitError {
  base::Error Err;  // "exit status 3", "signal: killed", or another failure
  // The exit status, -1 for a child ended by a signal; absent when the error carries none.
  std::optional<int> Status;
};
using WaitResult = std::expected<void, WaitError>;

// A started child.
//
// THREAD SAFETY: Interrupt, Kill and StderrTail may be called from any task at any time; the
// standard output has one reader at a time; Wait may be called from any task, once or more
// (later calls answer as the first). Neither Wait nor the drop of the last reference may run on
// the timer service's thread (a timer or context callback): both wait for copiers that this
// thread wakes. Dropping the last reference while the child runs kills its group.
class Proc {
 public:
  virtual ~Proc() = default;
  // SIGINT to the child's process group.
  virtual base::Status Interrupt() = 0;
  // SIGKILL to the child's process group. Some seconds later (3 s by default) the standard
  // output and error are closed, so their reader and Wait end even when a process outside the
  // group keeps the pipes.
  virtual base::Status Kill() = 0;
  // The last bytes (at most 4,096) the child wrote to its standard error so far.
  virtual std::string StderrTail() = 0;
  // The child's standard output. Wait closes it once the child has ended: read it to its end
  // before calling Wait.
  virtual Stream& Stdout() = 0;
  // Waits for the child to end: nothing on exit status 0, else the error.
  virtual WaitResult Wait() = 0;
  // Waits until the child itself has ended, or until ctx ends (false). Unlike Wait it leaves
  // the standard output open for its reader, so a watcher may call it while the output is
  // still being read.
  virtual bool WaitExit(const base::Context& ctx) = 0;
};

// Starts a command: a started child, or the start failure.
using Starter = std::function<base::Result<std::shared_ptr<Proc>>(const Cmd&)>;

// Durations of the standard starter; zero means the default.
struct SpawnOptions {
  // After the child has ended, how long Wait (and a reader of the standard output) waits for
  // its output pipes to reach their end: 5 s.
  base::Duration OutputWait{};
  // How long after Kill the standard output and error are closed: 3 s.
  base::Duration CloseAfterKill{};
};

// The standard starter: the child leads a new process group; standard input from Cmd; standard
// output a pipe (Proc::Stdout); standard error kept as a 4,096-byte tail. Fails when the
// program cannot be started ("fork/exec <path>: no such file or directory").
base::Result<std::shared_ptr<Proc>> Spawn(const Cmd& cmd);
// The standard starter with other durations.
Starter Spawner(SpawnOptions opts);

// The newest `max` bytes written to it. THREAD SAFETY: thread-safe.
class tailBuffer {
 public:
  explicit tailBuffer(size_t max = 4096) : max_(max) {}
  // Appends p and drops the oldest bytes beyond max; always takes the whole length.
  size_t Write(std::string_view p);
  // A copy of the bytes held.
  std::string Bytes() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;  // guarded by mu_
  size_t max_;
};

// Signals a started child's process group; without a child they do nothing. Signals never go to
// a group whose leader has been reaped (its ids may belong to others by then).
base::Status interruptGroup(proc::Child* child);
base::Status killGroup(proc::Child* child);

// What a short command gave.
struct ShortResult {
  std::string Out;  // its standard output, at most 1 MiB
  int Status = 0;   // its exit status; -1 when it did not start, was ended by a signal, or ctx
                    // ended first
  base::Status Err;
};

// Runs a short command to its end with the given starter: reads at most 1 MiB of its standard
// output (nothing beyond), then waits for it. When ctx ends first the command's process group
// is killed. The result, first that applies:
//   ctx ended:                            what was read, -1, ctx's error;
//   waiting gave an exit status:          what was read, that status (-1 for a signal), no error;
//   waiting failed otherwise:             what was read, -1, that error;
//   otherwise:                            what was read, 0, no error.
// A start failure gives "", -1 and the error.
ShortResult runShort(const base::Context& ctx, const Starter& start, const Cmd& cmd);

// The most of a short command's standard output that runShort reads.
inline constexpr size_t kShortOutputMax = 1 << 20;

}  // namespace pelmora::agent
