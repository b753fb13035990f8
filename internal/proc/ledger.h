#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// Whether the listed process belongs to what the entry stands for: the child itself (same id,
// same start), or for a group or session a process in it that started no earlier than the
// child did. Only for processes of the same boot.
bool Belongs(const LedgerEntry& e, const ProcessInfo& p);

struct SweepOptions {
  Duration poll{};     // how often the processes are looked at again; zero: 50 ms
  Duration give_up{};  // after the last SIGKILL, how long to wait for the end; zero: 5 s
  std::function<void(const std::string&)> log;  // log lines; none when empty
};

// Ends what the entries stand for, all of them at once: each process gets its entry's signal,
// and SIGKILL when it is still there once the entry's grace has passed. Processes that join
// later (a member forking meanwhile) are found on every look. An entry whose child's id now
// belongs to a process with another start time was reused by the system and is dropped
// untouched. Answers false when ctx ended first (the rest is left as it is).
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
  // ended them; entries of an earlier boot are dropped.
  static std::shared_ptr<Ledger> Open(std::string path);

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
  explicit Ledger(std::string path) : path_(std::move(path)) {}
  void writeLocked();

  const std::string path_;
  mutable std::mutex mu_;
  std::vector<LedgerEntry> leftovers_;  // guarded by mu_
  std::vector<LedgerEntry> own_;        // guarded by mu_
  bool closed_ = false;                 // guarded by mu_
};

}  // namespace pelmora::proc
