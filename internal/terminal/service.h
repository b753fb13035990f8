#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/latch.h"
#include "internal/base/task_group.h"
#include "internal/terminal/env.h"
#include "internal/terminal/jobs.h"
#include "internal/terminal/result.h"
#include "internal/terminal/runner.h"

namespace pelmora::terminal {

// Answers, at the moment it is asked: terminal commands are on, computer control is allowed.
using Gate = std::function<std::pair<bool, bool>()>;

struct Config {
  std::string Dir;  // the app folder
  terminal::Gate Gate;
  std::string GOOS;              // "darwin"
  std::string Zsh = "/bin/zsh";  // the shell when SHELL is empty (the system tools' /bin/zsh)
  // The person's home folder; empty when unknown. Unset: the HOME variable.
  std::function<std::string()> Home;
  // Zero means the default given beside each.
  Duration Grace{};         // terminate to kill: 3 s
  Duration Pipe{};          // the output pipe after the shell ended: 2 s
  Duration StopWait{};      // stops and the end of foreground runs: 6 s
  Duration ProbeTimeout{};  // one login-shell probe: 5 s
  Duration SweepEvery{};    // 1 h
  Duration Keep{};          // ended jobs and old logs: 24 h
};

// The shell for terminal commands: SHELL, trimmed; else zsh on macOS, bash elsewhere; with -c.
Shell PickShell(const std::string& goos, const std::string& zsh);

// Runs the service's agents' commands in the person's login shell: foreground commands that
// answer their output, background jobs read in pieces, and the history of both. Every command
// is gated by the terminal grant and the consent, asked at the start of every call and again
// just before a command starts; nothing it starts outlives a stop, a time limit, StopAllFor or
// CloseFor.
//
// Thread-safe. `mu_` guards only the foreground runs.
class Service {
 public:
  explicit Service(Config c);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The person's language (ko or en); set once, right after New.
  std::string Lang = "en";

  Result Call(const base::Context& ctx, std::string_view args);
  // True while a foreground command runs.
  bool Busy();
  // Cancels every foreground command and stops every background job, writing a history entry
  // with the reason for each job when the reason is not empty; waits at most 6 s for each kind.
  void StopAllFor(const std::string& reason);
  // Ends the sweep (once), then StopAllFor.
  void CloseFor(const std::string& reason);

  Jobs& jobsForTesting() { return *jobs_; }
  const Shell& shell() const { return sh_; }

 private:
  struct fgRun {
    base::CancelFunc cancel;
    std::shared_ptr<base::Latch> done;
  };
  std::optional<Result> gateRefusal();
  Result run(const base::Context& ctx, const Args& a);
  Result runBackground(const base::Context& ctx, const Args& a, const RunReq& req);
  Result read(const Args& a);
  Result stopJob(const Args& a);
  void sweepLoop();

  Config c_;
  Shell sh_;
  std::unique_ptr<EnvCache> env_;
  std::unique_ptr<Jobs> jobs_;
  std::mutex mu_;
  std::map<uint64_t, fgRun> fg_;
  uint64_t fgSeq_ = 0;
  base::Context stop_;
  base::CancelFunc stopCancel_;
  std::once_flag closeOnce_;
  base::TaskGroup tasks_;  // last: waited for first
};

std::shared_ptr<Service> New(Config c);

}  // namespace pelmora::terminal
