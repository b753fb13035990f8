#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/latch.h"
#include "internal/base/task_group.h"
#include "internal/terminal/caplog.h"
#include "internal/terminal/env.h"
#include "internal/terminal/runner.h"

namespace pelmora::terminal {

inline const base::ErrorKind errTooMany{"too many commands are running on this computer"};
inline const base::ErrorKind errNoJob{"no such job"};

// A piece of a background job's output.
struct ReadOut {
  std::string Output;
  bool Running = false;
  std::optional<int> ExitCode;  // once the job has ended
  bool Truncated = false;
  std::string LogPath;
};

// A job StopAll stopped.
struct Stopped {
  std::string Command;
  std::string Cwd;
  std::optional<int> Exit;  // when it had ended by the time the list was made
};

// The slots of all commands (8, of which 4 background) and the background jobs with their logs.
//
// Thread-safe. `mu_` guards the counters, the table and the jobs' changing members; it is never
// held while a log is read or a process waited for.
class Jobs {
 public:
  struct Config {
    std::string dir;  // the jobs folder
    Waits waits;
    Duration stopWait{};  // how long Stop and StopAll wait; zero: 6 s
    Duration keep{};      // how long an ended job is remembered; zero: 24 h
  };
  explicit Jobs(Config c);
  // Ends every job still running (terminate, then kill) and waits for their waiters.
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Takes a slot; the answer gives it back (only its first call counts).
  base::Result<std::function<void()>> Acquire(bool background);
  base::Result<std::string> StartBackground(const Shell& sh, const EnvList& env, const RunReq& req);
  base::Result<ReadOut> Read(const std::string& id);
  base::Result<ReadOut> Stop(const std::string& id);
  std::vector<Stopped> StopAll();
  void Sweep();

  // The job's command and working folder, when it is known.
  std::optional<std::pair<std::string, std::string>> Describe(const std::string& id);
  const std::string& dir() const { return c_.dir; }

 private:
  struct job {
    std::string id, command, cwd;
    std::shared_ptr<capLog> log;
    base::CancelFunc cancel;
    base::Latch done;
    bool running = true;
    int exit = -1;
    std::chrono::system_clock::time_point endedAt{};
    int64_t readAt = 0;
  };
  std::shared_ptr<job> find(const std::string& id);

  Config c_;
  std::mutex mu_;
  int running_ = 0;
  int bg_ = 0;
  std::map<std::string, std::shared_ptr<job>> jobs_;
  base::TaskGroup tasks_;  // last: waited for before the rest goes
};

}  // namespace pelmora::terminal
