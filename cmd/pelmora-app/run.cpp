#include <unistd.h>

#include <chrono>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/cleanup.h"
#include "internal/base/memory.h"
#include "internal/base/task_group.h"
#include "internal/fsx/fsx.h"
#include "internal/link/token.h"
#include "internal/proc/ledger.h"
#include "internal/state/lock.h"
#include "internal/state/pid.h"

namespace pelmora::cmd {

namespace {

// The ledger of the children a run has started and not yet reaped.
constexpr std::string_view kChildrenFile = "children.json";

}  // namespace

int runApp(const base::Context& ctx, deps& d, bool afterUpdate) {
  using namespace std::chrono_literals;
  // A huge answer of an outside program or the service must not stay in the heap for good.
  base::MapLargeBlocks();
  std::string dir = d.dir();
  if (link::LoadToken(dir).empty() && !leftEngines(d)) return 0;

  const auto retry = base::OrDefault(d.pace.lockRetry, 250ms);
  auto lock = state::TryAppLock(dir);
  auto deadline = base::SteadyClock::now() + base::OrDefault(d.pace.lockPatience, 30s);
  while (lock && !lock->Held() && afterUpdate && base::SteadyClock::now() < deadline) {
    if (!base::Sleep(ctx, retry)) return 0;
    lock = state::TryAppLock(dir);
  }
  if (!lock) {
    d.log("앱 잠금 실패: " + lock.error().Text());
    return 0;
  }
  if (!lock->Held()) return 0;

  const pid_t self = ::getpid();
  if (auto st = state::WritePid(dir, self); !st) d.log("pid 기록 실패: " + st.error().Text());
  // However run ends: the pid file no longer names this process, then the lock goes.
  struct Release {
    std::string dir;
    pid_t self;
    state::AppLock& lock;
    ~Release() {
      if (state::ReadPid(dir) == self) (void)state::WritePid(dir, 0);
      lock.Release();
    }
  } release{dir, self, *lock};

  // From here on every child is entered in the ledger until it has been reaped. What a run
  // that died left running is ended on a task of its own, so start-up goes on meanwhile; the
  // ledger is let go before the lock.
  auto log = [dp = d.shared_from_this()](const std::string& line) { dp->log(line); };
  auto ledger = proc::Ledger::Open(fsx::Join(dir, kChildrenFile), {.log = log});
  proc::Ledger::Use ledgerInUse(ledger);
  base::TaskGroup sweep;
  sweep.Go([ledger, ctx, log] { (void)ledger->SweepLeftovers(ctx, {.log = log}); });

  cleanupLeft(ctx, d);
  std::string token = link::LoadToken(dir);
  if (token.empty()) return 0;
  cleanupLegacy(ctx, d);
  sweepRunPrompts(d);

  auto a = newApp(ctx, d.shared_from_this(), token);
  int code;
  if (d.window) {
    code = d.window(a);
  } else {
    code = a->loop();
  }
  // A stop signal during a removal from the window ends the loop, not the removal.
  a->waitRemoval();
  a->cancel();
  a->waitTasks();
  return code;
}

}  // namespace pelmora::cmd
