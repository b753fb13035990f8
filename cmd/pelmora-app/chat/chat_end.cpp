#include <chrono>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/chat/chat_side.h"
#include "cmd/pelmora-app/chat/engine_updates.h"

namespace pelmora::cmd {

void chatSide::ended(const appchat::End& e) {
  // The engine vanished or lost its log-in under the run: what is held about it is stale.
  if (e.Failed && (e.Code == "cli_missing" || e.Code == "cli_logged_out")) engines(true);
  if (!e.Stopped && runEndNotice) {
    runEndNotice(e.ChatID, e.Failed ? "error" : "done", "app", e.Title);
  }
  // Last: a waiting update of the engine may start now.
  updates->runEnded(e.Engine);
}

bool chatSide::busy() {
  if (m->Busy() || updates->active()) return true;
  for (auto e : agent::EngineIDs) {
    if (check->LoggingIn(e)) return true;
  }
  return false;
}

void chatSide::quitCleanup() {
  updates->close();
  m->Close();
  sweepRunPrompts(*a->d);
}

void chatSide::shutdown() {
  using namespace std::chrono_literals;
  std::call_once(stopOnce, [this] {
    check->StopLogins();
    updates->stop();
    m->Shutdown(paceOf(pace.runsWait, 12s));
    m->Settle(paceOf(pace.uploadsWait, 3s));
    sweepRunPrompts(*a->d);
    std::lock_guard lk(timersMu);
    for (auto& t : timers) t.Stop();
  });
}

void sweepRunPrompts(deps& d) {
  if (auto st = agent::NewPaths(d.dir()).SweepRunPrompts(); !st) {
    d.log("run_prompt_sweep_failed: " + st.error().Text());
  }
}

}  // namespace pelmora::cmd
