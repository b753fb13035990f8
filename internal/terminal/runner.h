#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/latch.h"
#include "internal/base/task_group.h"
#include "internal/proc/proc.h"
#include "internal/terminal/caplog.h"

namespace pelmora::terminal {

using base::Duration;

// The person's shell: its path and the arguments placed before the command text.
struct Shell {
  std::string Path;
  std::vector<std::string> Args;
};

// One command to run.
struct RunReq {
  std::string Command;
  std::string Cwd;        // empty: the application's own working folder (the probe only)
  Duration Timeout{};     // meaning given at each use
  std::string LogDir;     // where a long output is written whole; empty: never
  bool noStderr = false;  // standard error to the null device instead of the output
};

// The outcome of a foreground command.
struct RunOut {
  int ExitCode = -1;
  std::string Output;
  int64_t Ms = 0;
  std::string Cwd;
  bool TimedOut = false;
  bool Truncated = false;
  std::string LogPath;
  bool NeedsPassword = false;
};

// How long a command's session gets between the terminate and the kill signal, and how long the
// output pipe is waited for once the shell has ended.
struct Waits {
  Duration grace = std::chrono::seconds(3);
  Duration pipe = std::chrono::seconds(2);
};

inline const base::ErrorKind errTooLong{"command is longer than 8000 characters"};
inline const base::ErrorKind errBadCwd{"cwd must be an absolute path to an existing folder"};

// The command is at most 8000 characters and the working folder is absolute and exists.
base::Status checkReq(const RunReq& req);

// The shell's arguments followed by the command text as the shell takes it.
std::vector<std::string> shellArgs(const Shell& sh, const std::string& command);

// Whether a failed command's output says that it wanted a password.
bool needsPassword(int exitCode, std::string_view output);

// A started command: the shell leads a session of its own, reads the null device, and writes
// its output (and error, unless noStderr) into one pipe that a copier task hands to the writer.
// Its stop and its end reach the whole session: every process the command started that stayed
// in it, also those that job control put into groups of their own. When the shell ends,
// whatever it left in its session is killed. `w.pipe` bounds the reading of the output once the
// shell has ended.
//
// Thread-safe for one caller of wait.
class procRun {
 public:
  static base::Result<std::unique_ptr<procRun>> start(const Shell& sh,
                                                      const std::vector<std::string>& env,
                                                      const RunReq& req,
                                                      std::function<void(std::string_view)> writer,
                                                      const Waits& w);
  ~procRun();

  struct Ended {
    int exit = -1;          // the exit status, -1 when a signal ended it or it never ended
    bool ctxFirst = false;  // the context ended before the shell did
  };
  // Waits for the shell; when ctx ends first, terminates the session, kills it `grace` later and
  // waits as long again. Then gives the output copier `pipe`, closes the pipe and gives it
  // `pipe` once more.
  Ended wait(const base::Context& ctx, const Waits& w);
  pid_t pid() const { return child_->Pid(); }

 private:
  procRun() = default;
  std::unique_ptr<proc::Child> child_;
  base::Latch copied_;
  base::TaskGroup tasks_;
};

// A foreground command's output: its first 8 KiB and its last 16 KiB in memory, and once it
// passes 24 KiB the whole of it in an `r_` log in logDir.
//
// Thread-safe.
class outBuf {
 public:
  explicit outBuf(std::string logDir) : logDir_(std::move(logDir)) {}
  void Write(std::string_view p);
  // The output, and whether it was shortened.
  std::pair<std::string, bool> String();
  std::string LogPath();
  void Close();

 private:
  void spillLocked(std::string_view p);
  std::string ringLocked() const;

  std::mutex mu_;
  std::string head_;
  std::string ring_;
  size_t tpos_ = 0;
  size_t tlen_ = 0;
  int64_t total_ = 0;
  std::string logDir_;
  std::shared_ptr<capLog> log_;
  bool noLog_ = false;
};

// Runs one foreground command to its end, its time limit or the end of ctx.
base::Result<RunOut> Run(const base::Context& ctx, const Shell& sh,
                         const std::vector<std::string>& env, const RunReq& req,
                         const Waits& w = {});

}  // namespace pelmora::terminal
