#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The processes of this computer as the platform lists them: the one place that knows how
// (the /proc file system on Linux; proc_listpids, proc_pidinfo and getsid on macOS). Both forms
// keep the same contract.
namespace pelmora::proc {

// One process as listed.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;  // its process group
  pid_t sid = 0;   // its session
  // When it started, in a unit of the platform's own: later starts give larger numbers, and
  // numbers compare only within one boot (BootID). Never 0 for a listed process.
  uint64_t start = 0;
  bool zombie = false;   // it has ended and waits to be reaped
  bool stopped = false;  // a stop signal holds it (it runs again on SIGCONT)
};

// Every process this program can see, in no particular order. A process that starts or ends
// while the list is made may or may not be in it. Empty when the platform cannot list them.
std::vector<ProcessInfo> ListProcesses();

// One process; nullopt when there is no such process (or it cannot be looked at).
std::optional<ProcessInfo> ProcessOf(pid_t pid);

// The clock of ProcessInfo::start as it reads now: a process whose start is smaller started
// before this call. 0 where the platform's start times cannot be compared with a clock surely.
uint64_t StartClockNow();

// Names this boot of the computer: start times of different boots never compare. Empty when
// the platform does not tell.
std::string BootID();

// One process held fast: what it answers is about that very process, never about one that took
// over its id later.
class Pinned {
 public:
  virtual ~Pinned() = default;
  // The process as it is now; nullopt once it has ended (a zombie has).
  virtual std::optional<ProcessInfo> Info() = 0;
  // Sends sig to it unless it has ended. Answers whether the signal was sent.
  virtual bool Signal(int sig) = 0;
};

// Holds the process that has the id now; null when there is none, it has ended, or it is
// process 1 or this process. Where the platform has process descriptors the process is held
// through one; elsewhere by its start time, with a tiny window between a check and a signal.
std::unique_ptr<Pinned> Pin(pid_t pid);

// Sends sig to the process `pid` when, looked at again just before, it is still one that
// `still` accepts (its start time unchanged, say): a process that ended meanwhile and whose id
// went to another is never signalled. Where the platform has process descriptors the check and
// the signal go to the very same process; elsewhere a tiny window remains between them. Never
// signals pid <= 1 or this process. Answers whether the signal was sent.
bool SignalIf(pid_t pid, int sig, const std::function<bool(const ProcessInfo&)>& still);

// Sends sig to every process of the session `sid` (its group included): the members that job
// control moved into groups of their own too. A process that left the session (setsid) is
// not in it any more and is left alone. The caller makes sure `sid` still names its session
// (its leader has not been reaped).
void SignalSession(pid_t sid, int sig);

// SIGKILL to every process of the session, again until a pass finds none it has not killed
// already, so a member forking while it is being killed does not leave its child behind.
void KillSession(pid_t sid);

}  // namespace pelmora::proc
