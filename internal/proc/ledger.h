#pragma once

#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/proc/processes.h"

// The ledger of started children: a small file in the app folder that names every child the
// running application has started and not yet reaped, so that the next start can end what a
// run that died (kill -9, a crash, an out-of-memory kill) left running.
//
// A parent-death signal would not do: on Linux it fires when the thread that started the child
// ends, which would end background jobs, the automation engine and recordings that outlive the
// call that started them. And ending the children from the application's own way out cannot
// help when that way out never runs.
namespace pelmora::proc {

using base::Duration;

// How a child is ended when the run that started it died: the signal it gets first, and how
// long it has before SIGKILL. Set on Spec::leftover.
struct Leftover {
  std::string kind;  // what the child is ("engine", "command", ...): kept in the ledger and logged
  int signal = SIGTERM;
  Duration grace{};
};

// Which processes an entry stands for.
enum class Scope {
  kProcess,  // the child alone
  kGroup,    // every process of the group the child leads
  kSession,  // every process of the session the child leads, whatever its group
};

// One child in the ledger.
struct LedgerEntry {
  std::string kind;
  Scope scope = Scope::kProcess;
  pid_t id = 0;        // the child's process id: also its group's or session's id
  uint64_t start = 0;  // the child's start time (ProcessInfo::start)
  int signal = SIGTERM;
  Duration grace{};
  // A reading of the start clock (StartClockNow) taken while the child had not been reaped: up
  // to then nobody else could have a group or session of its id, so a process of its group or
  // session that started before it (in an earlier tick) is the child's or a descendant's,
  // whatever became of the child since. 0: none.
  uint64_t seen = 0;
};

// Whether the listed process is one the entry could stand for: the child itself (same id,
// same start), or for a group or session a process in it that started no earlier than the
// child did. Only for processes of the same boot. Being one is no proof that it is ours: the
// id may have gone to a stranger's group or session (EndLeftovers proves it).
bool Belongs(const LedgerEntry& e, const ProcessInfo& p);

using LogFunc = std::function<void(const std::string&)>;

struct SweepOptions {
  Duration poll{};     // how often the processes are looked at again; zero: 50 ms
  Duration give_up{};  // after the last SIGKILL, how long to wait for the end; zero: 5 s
  // How long processes told to stop are waited for before they are told to end; zero: 200 ms.
  Duration stop_wait{};
  LogFunc log;         // log lines; none when empty
  // The processes of the computer: ListProcesses and Pin when empty (tests give their own).
  std::function<std::vector<ProcessInfo>()> list;
  std::function<std::unique_ptr<Pinned>(pid_t)> pin;
  std::function<uint64_t()> start_now;  // StartClockNow when empty
  // Told of a later moment at which the recorded child of entries[index] was seen alive, so that
  // a sweep cut short hands it on; none when empty.
  std::function<void(size_t index, uint64_t seen)> seen;
};

// Ends what the entries stand for, all of them at once: each process gets its entry's signal,
// and SIGKILL when it is still there once the entry's grace has passed.
//
// Only processes proven to be the killed run's children or their descendants are signalled,
// each through a hold on that very process (Pin):
// - the recorded child itself: its id held by a process with the recorded start time;
// - for a group or session, a process in it that was seen in it while the recorded child was
//   still alive, or that started before a moment the child was alive and not reaped
//   (the entry's `seen`, or a look of this sweep): up to then nobody else can have a group or
//   session of its id, and a process gets its session and group from its parent. This holds
//   also when the child itself has ended since;
// - a process of the group or session whose parent is a proven one that is still alive.
// Processes that join later (a member forking meanwhile) are found on every look. Before its
// signal, a proven process is stopped (SIGSTOP) and the group or session looked at again until
// no more members turn up; SIGCONT follows the signal. So a member forked just before its parent
// ended is seen while the parent still lives. Anything else the entry could stand for
// (Belongs) is left running, with one log line saying what was left and why: chiefly what
// started after the last such moment once the child and its parents had ended, since the id
// may have gone to a stranger by then.
// When ctx ends first (a stop), whatever is proven by then gets SIGKILL at once, without a
// grace, and the answer is false.
bool EndLeftovers(const base::Context& ctx, const std::vector<LedgerEntry>& entries,
                  const SweepOptions& opts = {});

// The settings of a ledger; every field may be left empty.
struct LedgerOptions {
  LogFunc log;  // log lines; none when empty
  // How often the moments of open group and session entries are taken again; zero: 1 s.
  Duration refresh{};
  std::function<uint64_t()> start_now;                       // StartClockNow when empty
  std::function<std::optional<ProcessInfo>(pid_t)> process;  // ProcessOf when empty
};

// Why a child was not started: its entry could not be written. Compared with base::Is.
inline constexpr base::ErrorKind kNotRecorded{"not_recorded"};

// The ledger file. Every change rewrites it whole (temporary file and rename), so a run killed
// at any moment leaves either the old or the new content. While a group or session entry is
// open, its moment (LedgerEntry::seen) is taken again every LedgerOptions::refresh and the file
// rewritten, so that the proof of what the child started outlives the child: an engine or a
// command's shell often dies with the run (its output's reader is gone), its descendants do not.
// The file is not flushed to disk: it means nothing once the computer restarts.
//
// THREAD SAFETY: thread-safe.
class Ledger {
 public:
  // The ledger kept in the file `path`. What the file holds from an earlier run of this boot
  // becomes the leftovers, which are written back with every change until SweepLeftovers has
  // ended them; entries of an earlier boot are dropped. A file that cannot be read as a ledger,
  // and every write that fails after one that did not, is logged through `log`.
  static std::shared_ptr<Ledger> Open(std::string path, LedgerOptions opts = {});

  std::vector<LedgerEntry> Leftovers() const;
  // EndLeftovers of the leftovers, then they are dropped from the file. When ctx ends first
  // they stay in the file, with the later moments the sweep saw their children alive, for the
  // next start. Answers whether it finished.
  bool SweepLeftovers(const base::Context& ctx, const SweepOptions& opts = {});

  // A child about to run, not yet reaped: entered with a moment taken now, and written. Fails
  // (kNotRecorded) when the file cannot be written or the ledger is closed: the child must then
  // not run, since the next start could not find it. The failure is logged once, until a write
  // works again.
  [[nodiscard]] base::Status Add(LedgerEntry e);
  // A child that has been reaped.
  void Remove(Scope scope, pid_t id, uint64_t start);
  // Takes the moment of every open group and session entry whose child has not been reaped
  // (its id still names it), and rewrites the file when anything changed. Use's keeper calls it
  // every LedgerOptions::refresh while there is something to refresh.
  void Refresh();
  // The file is no longer written: the application lets go of the app folder.
  void Close();

  // Children started with Spec::leftover while a Use lives are entered in its ledger, from
  // their start until they have been reaped, and a task of the Use keeps their moments fresh.
  // One Use at a time; when it ends, the ledger is closed.
  class Use {
   public:
    explicit Use(std::shared_ptr<Ledger> ledger);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    std::shared_ptr<Ledger> ledger_;
    base::TaskGroup keeper_;
  };
  // The ledger of the Use that lives; null when none does.
  static std::shared_ptr<Ledger> Current();

 private:
  Ledger(std::string path, LedgerOptions opts) : path_(std::move(path)), o_(std::move(opts)) {}
  // Rewrites the file (nothing once closed). A failure after a write that worked sets `line`, to
  // be logged once the lock is let go.
  base::Status writeLocked(std::optional<std::string>& line);
  void logLine(const std::optional<std::string>& line) const;
  uint64_t startNow() const;
  // Whether the keeper has something to do: an open group or session, or moments to write.
  bool keepingLocked() const;
  // The keeper's loop: Refresh every period while keepingLocked, until Close.
  void keep();

  const std::string path_;
  const LedgerOptions o_;
  mutable std::mutex mu_;
  std::condition_variable cv_;          // the keeper waits here
  std::vector<LedgerEntry> leftovers_;  // guarded by mu_
  std::vector<LedgerEntry> own_;        // guarded by mu_
  bool dirty_ = false;                  // guarded by mu_: moments not yet written
  bool closed_ = false;                 // guarded by mu_
  bool writeFailed_ = false;            // guarded by mu_
};

}  // namespace pelmora::proc
