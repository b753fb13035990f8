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
#include "internal/proc/ledger.h"

// Child processes: the one layer through which the program starts every other program.
//
// Every child starts through posix_spawn (or, when it is to be entered in the ledger, a fork
// that waits for its entry before the program runs) with an absolute path and an argument
// vector, an empty signal mask, default dispositions for every signal, and no descriptor but its
// standard three (every descriptor the layer opens is close-on-exec, and the child closes all
// others before it runs the program). A child is watched through a pidfd, reaped exactly once, and
// signalled only while it has not been reaped, so a signal never reaches a process that took over
// its id. The rest of the program must leave our children alone: no waitpid(-1), and SIGCHLD not
// ignored (either reaps them behind our back, and how they ended is lost).
namespace pelmora::proc {

using base::Duration;

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` holds its code
  int code = -1;
  int signal = 0;  // ended by this signal
  bool core_dumped = false;
  bool Success() const { return exited && code == 0; }
  // As Go prints a process state on macOS: "exit status 3", "signal: terminated",
  // "signal: interrupt", "signal: killed", "signal: segmentation fault (core dumped)";
  // a signal without a name is "signal: signal 34". "exit status unknown" when neither is set
  // (another part of the program reaped the child).
  std::string Text() const;
};

enum class Group {
  kInherit,     // stays in our process group
  kOwnGroup,    // leader of a new process group (setpgid 0)
  kOwnSession,  // leader of a new session (setsid): also a new group, and no controlling terminal.
                // Signals to it reach the whole session: every group in it, so also what job
                // control moved into groups of their own (a process that calls setsid itself
                // leaves the session and is left alone)
};

enum class Input {
  kNull,  // the null device
  kText,  // Spec::input_text, written by the layer and then closed
  kPipe,  // a pipe the caller writes through Child::WriteInput / CloseInput
};

enum class Output {
  kNull,     // the null device
  kCapture,  // a pipe read by the layer (Run) or by the caller (Child::Read*); a pipe nobody
             // reads stops the child once it is full
  kMerge,    // standard error only: into the same place as standard output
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
  // How long readers (and Run) go on reading a pipe after the child has ended, for output a
  // process it left behind keeps writing or keeps open. Zero: 2 s.
  Duration drain{};
  // For a child that leads a group or session: when it has ended, and before it is reaped, the
  // whole group (or session) gets SIGKILL, so whatever the child left behind in it ends with it
  // (and lets go of the pipes). Reaping happens in Wait, WaitFor, Exited, Stop, Run, or in a
  // reader that sees the child end.
  bool kill_group_on_exit = false;
  // When set, the child is entered in the ledger in use (Ledger::Use) from its start until it
  // has been reaped, so that the next start ends it should this program die first: the child
  // alone, or its whole group or session when it leads one. A child whose entry cannot be
  // written is not started (kNotRecorded).
  std::optional<Leftover> leftover;
};

// Why a read of a child's output ended.
enum class ReadEnd {
  kEof,          // the pipe reached its end (or the stream is not captured)
  kStopped,      // StopReading()
  kCancelled,    // the reader's context ended
  kHeldOpen,     // the child ended and the pipe stayed open (or busy) for Spec::drain after it
  kLineTooLong,  // ReadLines: a line longer than max_line
  kLimit,        // ReadStdoutUpTo: max bytes were delivered
  kError,        // the read failed
};

// A started child. The child gets an empty signal mask and default signal dispositions, and
// inherits no descriptor but its standard three. Destroying a Child that still runs kills it
// (its group, when it leads one) and reaps it.
//
// Thread safety: every method may be called from any thread, concurrently with the others,
// except that each stream has at most one reader at a time, and no method may run while the
// Child is being destroyed.
class Child {
 public:
  // Fails when the program cannot be started, with a text such as
  // "fork/exec /usr/bin/missing: no such file or directory" or "chdir /gone: no such file or
  // directory".
  static base::Result<std::unique_ptr<Child>> Start(const Spec& spec);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const;

  // Sends sig to the child, or to its whole group or session when it leads one. Never signals
  // once the child has been reaped, and never pid <= 1.
  void Signal(int sig);

  // Standard input, for Input::kPipe. WriteInput blocks until all of data is in the pipe; it
  // fails once the input is closed, the child has ended, or its input is gone ("broken pipe").
  // Concurrent writes are serialised, never interleaved. SIGPIPE is never raised.
  base::Status WriteInput(std::string_view data);
  // Closes our end (the child reads end of file). Wakes a blocked WriteInput.
  void CloseInput();

  // Reads standard output (or error) as it comes: calls fn for every chunk until end of file,
  // StopReading(), or ctx ends. Once the child has ended, reading goes on for at most
  // Spec::drain, so a grandchild that keeps the pipe open does not hold the reader. One reader
  // per stream.
  ReadEnd ReadStdout(const base::Context& ctx, const std::function<void(std::string_view)>& fn);
  ReadEnd ReadStderr(const base::Context& ctx, const std::function<void(std::string_view)>& fn);
  // As ReadStdout, but takes at most max bytes from the pipe: once max bytes have been delivered
  // it ends with kLimit, and whatever follows stays unread in the pipe (a child writing more
  // blocks once the pipe is full). With max 0 it ends at once.
  ReadEnd ReadStdoutUpTo(const base::Context& ctx, size_t max,
                         const std::function<void(std::string_view)>& fn);
  // Reads whole lines of standard output. A line ends at a line feed; the line feed, and a
  // carriage return before it, are not delivered. A last line without a line feed is delivered
  // at end of file (only then: reading that ends otherwise drops an unfinished line). A line
  // longer than max_line bytes (zero: 64 KiB) ends reading with kLineTooLong, undelivered.
  ReadEnd ReadLines(const base::Context& ctx, size_t max_line,
                    const std::function<void(std::string_view)>& fn);
  // Wakes every reader of this child; reads started later end at once.
  void StopReading();

  // Waits for the child to end and reaps it.
  ExitStatus Wait();
  // Waits at most d; nullopt when it still runs.
  std::optional<ExitStatus> WaitFor(Duration d);
  // Waits for the child to end and reaps it, unless ctx ends first (nullopt; the child is left
  // as it is). Unlike a reader, it leaves the output pipes alone.
  std::optional<ExitStatus> Wait(const base::Context& ctx);
  // Whether the child has ended (reaping it when it has).
  bool Exited() const;

  // Gentle stop: sends sig (as Signal does), waits up to grace, then sends SIGKILL and waits
  // for the end; answers how it ended. A child that has already ended is only reaped.
  ExitStatus Stop(int sig, Duration grace);

  struct Impl;

 private:
  friend struct ChildAccess;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Options of a short command run to completion. Zero durations mean the defaults given here.
struct RunOptions {
  base::Context ctx;                         // ending it stops the child like a time-out
  Duration timeout{};                        // zero: no time limit
  Duration grace = std::chrono::seconds(2);  // between the stop signal and SIGKILL; zero: 2 s
  int stop_signal = 15;                      // SIGTERM; zero: SIGTERM
  size_t out_cap = 4 << 20;                  // bytes of standard output kept (the head)
  size_t err_cap = 64 << 10;                 // bytes of standard error kept (the tail)
};

struct RunResult {
  ExitStatus status;
  // The first out_cap bytes of standard output (with standard error in it, for Output::kMerge).
  // Output beyond the cap is read and dropped, so the child never blocks on a full pipe.
  std::string out;
  // The last err_cap bytes of standard error.
  std::string err;
  bool out_truncated = false;  // standard output was longer than out_cap
  bool err_truncated = false;  // standard error was longer than err_cap
  bool timed_out = false;      // the time limit passed before Run was done
  bool cancelled = false;      // ctx ended before Run was done (ctx.Err() tells why)
};

// Starts the program and waits for it, its output read into memory within the caps. At the time
// limit, or when ctx ends, the child gets stop_signal (its group, when it leads one), and SIGKILL
// after the grace; Run then waits for it to end. After the child has ended, its pipes get
// Spec::drain before Run gives up on them. Fails only when the program cannot be started (as
// Child::Start) or ctx has already ended (its error; nothing is started); a non-zero exit, a
// signal or a time-out is in the result. Input::kPipe is refused: nobody could write it.
base::Result<RunResult> Run(const Spec& spec, const RunOptions& opts = {});

// Runs a command for its output, like Go's Cmd.Output: on success (exit status 0), standard
// output. Otherwise an error whose text is, with <name> the last element of Spec::path:
//   start failure:   the error of Child::Start, unchanged;
//   ctx ended:       "<name>: " + the text of ctx.Err() (Is() finds its kind);
//   time limit:      "<name>: context deadline exceeded" (kind base::kDeadlineExceeded);
//   other failures:  "<name>: " + ExitStatus::Text(), then ": " + the kept standard error with
//                    ASCII white space trimmed from both ends, when that is not empty;
//                    for example "codesign: exit status 1: invalid signature".
base::Result<std::string> Output(const Spec& spec, const RunOptions& opts = {});
// The error Output answers for a finished Run, or none when it succeeded; for callers that
// need the output of a failed run too.
std::optional<base::Error> OutputFailure(const Spec& spec, const RunOptions& opts,
                                         const RunResult& r);

// Whether a process with this id exists (signal 0; EPERM counts as alive). Never signals pid <= 0.
bool Alive(pid_t pid);

}  // namespace pelmora::proc
