#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

// Child processes: the one layer through which the program starts every other program.
namespace pelmora::proc {

using base::Duration;

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` holds its code
  int code = -1;
  int signal = 0;  // ended by this signal
  bool Success() const { return exited && code == 0; }
  // "exit status 3" or "signal: killed", as people reading logs expect.
  std::string Text() const;
};

enum class Group {
  kInherit,     // stays in our process group
  kOwnGroup,    // leader of a new process group (setpgid 0)
  kOwnSession,  // leader of a new session (setsid)
};

enum class Input {
  kNull,  // the null device
  kText,  // Spec::input_text, written by the layer and then closed
  kPipe,  // a pipe the caller writes through Child::WriteInput / CloseInput
};

enum class Output {
  kNull,     // the null device
  kCapture,  // a pipe read by the layer (Run) or by the caller (Child::Read*)
  kMerge,    // standard error only: into the same pipe as standard output
};

// One program to start. The path is absolute and nothing is looked up in PATH; the argument
// vector is passed as is (never through a shell).
struct Spec {
  std::string path;
  std::vector<std::string> args;                // without the program's own name
  std::optional<std::string> argv0;             // argv[0]; the path when unset
  std::optional<std::vector<std::string>> env;  // exact environment; ours when unset
  std::string dir;                              // working folder; ours when empty
  Group group = Group::kInherit;
  Input input = Input::kNull;
  std::string input_text;
  Output out = Output::kCapture;
  Output err = Output::kCapture;
};

// A started child. The child gets an empty signal mask and default signal dispositions, and
// inherits no descriptor but its standard three. Destroying a Child that still runs kills it
// (its group, when it leads one) and reaps it. Thread-safe unless noted.
class Child {
 public:
  static base::Result<std::unique_ptr<Child>> Start(const Spec& spec);
  ~Child();

  pid_t Pid() const;

  // Sends sig to the child, or to its whole group when it leads one. Never signals once the
  // child has been reaped, and never pid <= 1.
  void Signal(int sig);

  // Standard input, for Input::kPipe.
  base::Status WriteInput(std::string_view data);
  void CloseInput();

  // Reads standard output (or error) as it comes: calls fn for every chunk until end of file,
  // StopReading(), or ctx ends. Output written by a grandchild that keeps the pipe open does not
  // hold the reader once StopReading() is called. One reader per stream.
  void ReadStdout(const base::Context& ctx, const std::function<void(std::string_view)>& fn);
  void ReadStderr(const base::Context& ctx, const std::function<void(std::string_view)>& fn);
  // Reads whole lines of standard output (without the line break; a last line without one is
  // delivered at end of file). Lines longer than max_line are delivered in pieces.
  void ReadLines(const base::Context& ctx, size_t max_line,
                 const std::function<void(std::string_view)>& fn);
  // Wakes every reader of this child.
  void StopReading();

  // Waits for the child to end and reaps it.
  ExitStatus Wait();
  // Waits at most d; nullopt when it still runs.
  std::optional<ExitStatus> WaitFor(Duration d);
  bool Exited() const;

  // Gentle stop: sends sig, waits up to grace, then SIGKILL; answers how it ended.
  ExitStatus Stop(int sig, Duration grace);

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Options of a short command run to completion.
struct RunOptions {
  base::Context ctx;                   // ending it stops the child like a time-out
  Duration timeout{};                  // zero: no time limit
  Duration grace = std::chrono::seconds(2);  // between the stop signal and SIGKILL
  int stop_signal = 15;                // SIGTERM
  size_t out_cap = 4 << 20;            // bytes of standard output kept (the head)
  size_t err_cap = 64 << 10;           // bytes of standard error kept (the tail)
};

struct RunResult {
  ExitStatus status;
  std::string out;   // the first out_cap bytes of standard output
  std::string err;   // the last err_cap bytes of standard error
  bool out_truncated = false;
  bool timed_out = false;   // the time limit passed
  bool cancelled = false;   // ctx ended
};

// Starts the program and waits for it, its output read into memory within the caps. Fails only
// when the program cannot be started; a non-zero exit, a signal or a time-out is in the result.
base::Result<RunResult> Run(const Spec& spec, const RunOptions& opts = {});

// Runs a command for its output, like Go's Cmd.Output: standard output on success; on failure
// an error such as "<name>: exit status 1: <trimmed stderr>".
base::Result<std::string> Output(const Spec& spec, const RunOptions& opts = {});

// Whether a process with this id exists (signal 0; EPERM counts as alive). Never signals pid <= 0.
bool Alive(pid_t pid);

}  // namespace pelmora::proc
