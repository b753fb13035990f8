#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/task_group.h"
#include "internal/proc/fd.h"
#include "internal/proc/proc.h"

namespace pelmora::proc {

// The waking end of one read in progress. The read owns the eventfd and closes it when it ends;
// a context callback that fires later finds it gone.
struct WakeSlot {
  std::mutex mu;
  internal::UniqueFd fd;  // guarded by mu
  void Wake() {
    std::lock_guard lk(mu);
    internal::Notify(fd.Get());
  }
};

struct Child::Impl {
  pid_t pid = -1;
  bool leader = false;   // leads its own group or session
  bool session = false;  // leads its own session
  bool kill_group_on_exit = false;
  // The ledger the child is entered in, and its entry there; null when it is in none.
  std::shared_ptr<Ledger> ledger;
  LedgerEntry entry;
  Input input = Input::kNull;
  Duration drain{};
  internal::UniqueFd pidfd;  // invalid when the kernel has none: then waitid is polled
  internal::UniqueFd out;
  internal::UniqueFd err;

  // Standard input. A writer holds in_mu for its whole write; in_wake (sticky) tells it to
  // give up, so CloseInput never waits behind a child that does not read.
  std::mutex in_mu;
  internal::UniqueFd in;  // guarded by in_mu
  internal::UniqueFd in_wake;
  std::atomic<bool> in_closing{false};

  // The reaping state. Held across every reap and every signal, so no signal is sent to an id
  // that has been reaped (and may belong to another process by now).
  std::mutex mu;
  bool reaped = false;  // guarded by mu
  ExitStatus status;    // guarded by mu

  std::mutex rd_mu;
  bool reading_stopped = false;                  // guarded by rd_mu
  std::vector<std::shared_ptr<WakeSlot>> reads;  // guarded by rd_mu

  // The writer of Input::kText when the text does not fit into the pipe at once.
  base::TaskGroup tasks;

  // Reaps the child when it has ended, without blocking; true once it is reaped.
  bool TryReap();
  // TryReap's part under mu: true when the child was reaped by this call (*now) or before.
  bool ReapLocked(bool* now);
  // Waits until the child has ended (without reaping it) or the deadline passes; true when it
  // has ended.
  bool WaitEnded(std::optional<base::TimePoint> deadline);
  // Whether the child has ended, without reaping it: for the polling path.
  bool EndedNoReap();
  void Signal(int sig);
  ExitStatus Status();

  // Registers a read; nullptr when reading has been stopped.
  std::shared_ptr<WakeSlot> AddRead(int* err);
  void RemoveRead(const std::shared_ptr<WakeSlot>& slot);
};

// The layer's own way into a Child (for Run).
struct ChildAccess {
  static Child::Impl& Of(Child& c) { return *c.impl_; }
};

// How often the polling path looks at a child without a pidfd.
inline constexpr Duration kPollInterval = std::chrono::milliseconds(20);

inline constexpr Duration kDefaultDrain = std::chrono::seconds(2);

}  // namespace pelmora::proc
