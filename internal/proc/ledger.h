#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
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
  LogFunc log;         // log lines; none when empty
  // The processes of the computer: ListProcesses and Pin when empty (tests give their own).
  std::function<std::vector<ProcessInfo>()> list;
  std::function<std::unique_ptr<Pinned>(pid_t)> pin;
  std::function<uint64_t()> start_now;  // StartClockNow when empty
};

// Ends what the entries stand for, all of them at once: each process gets its entry's signal,
// and SIGKILL when it is still there once the entry's grace has passed.
//
// Only processes proven to be the killed run's children or their descendants are signalled,
// each through a hold on that very process (Pin):
// - the recorded child itself: its id held by a process with the recorded start time;
// - for a group or session, a process in it that was seen in it while the recorded child was
//   still alive, or that started before a moment the child was seen alive (while the child
//   lives, nobody else can have a group or session of its id, and a process gets its session
//   and group from its parent);
// - a process of the group or session whose parent is a proven one that is still alive.
// Processes that join later (a member forking meanwhile) are found on every look. Anything else
// the entry could stand for (Belongs) is left running, with one log line saying what was left
// and why: its recorded child had already ended, so its id may have gone to a stranger.
// Answers false when ctx ended first (the rest is left as it is).
bool EndLeftovers(const base::Context& ctx, const std::vector<LedgerEntry>& entries,
                  const SweepOptions& opts = {});

// The ledger file. Every change rewrites it whole (temporary file and rename), so a run killed
// at any moment leaves either the old or the new content.
//
// THREAD SAFETY: thread-safe.
class Ledger {
 public:
  // The ledger kept in the file `path`. What the file holds from an earlier run of this boot
  // becomes the leftovers, which are written back with every change until SweepLeftovers has
  // ended them; entries of an earlier boot are dropped. A file that cannot be read as a ledger,
  // and every write that fails after one that did not, is logged through `log`.
  static std::shared_ptr<Ledger> Open(std::string path, LogFunc log = {});

  std::vector<LedgerEntry> Leftovers() const;
  // EndLeftovers of the leftovers, then they are dropped from the file. When ctx ends first
  // they stay in the file, for the next start. Answers whether it finished.
  bool SweepLeftovers(const base::Context& ctx, const SweepOptions& opts = {});

  // A started child, and one that has been reaped.
  void Add(const LedgerEntry& e);
  void Remove(Scope scope, pid_t id, uint64_t start);
  // The file is no longer written: the application lets go of the app folder.
  void Close();

  // Children started with Spec::leftover while a Use lives are entered in its ledger, from
  // their start until they have been reaped. One Use at a time; when it ends, the ledger is
  // closed.
  class Use {
   public:
    explicit Use(std::shared_ptr<Ledger> ledger);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    std::shared_ptr<Ledger> ledger_;
  };
  // The ledger of the Use that lives; null when none does.
  static std::shared_ptr<Ledger> Current();

 private:
  Ledger(std::string path, LogFunc log) : path_(std::move(path)), log_(std::move(log)) {}
  // Rewrites the file; answers a line to log (after the lock is let go) when the write failed
  // and the one before it did not.
  std::optional<std::string> writeLocked();
  void logLine(const std::optional<std::string>& line) const;

  const std::string path_;
  const LogFunc log_;
  mutable std::mutex mu_;
  std::vector<LedgerEntry> leftovers_;  // guarded by mu_
  std::vector<LedgerEntry> own_;        // guarded by mu_
  bool closed_ = false;                 // guarded by mu_
  bool writeFailed_ = false;            // guarded by mu_
};

}  // namespace pelmora::proc
