#include <memory>
#include <mutex>
#include <string>

#include "internal/agent/process.h"

namespace pelmora::agent {

ShortResult runShort(const base::Context& ctx, const Starter& start, const Cmd& cmd) {
  ShortResult r;
  auto started = start ? start(cmd) : Spawn(cmd);
  if (!started) {
    r.Status = -1;
    r.Err = base::Fail(started.error());
    return r;
  }
  std::shared_ptr<Proc> p = std::move(*started);
  // Killing the group ends the output (or, when something outside the group holds the pipe,
  // the close that follows the kill does), so the reading below needs no context of its own.
  // The watcher never owns the process: were it to drop the last reference, the process would
  // be torn down on the timer thread, whose wake-ups its own tasks wait for.
  struct watched {
    std::mutex mu;
    Proc* proc;  // guarded by mu; null once runShort is done with it
  };
  auto w = std::make_shared<watched>();
  w->proc = p.get();
  auto watcher = ctx.AfterFunc([w] {
    std::lock_guard lk(w->mu);
    if (w->proc) (void)w->proc->Kill();
  });
  (void)p->Stdout().Read(base::Context::Background(), kShortOutputMax,
                         [&r](std::string_view s) { r.Out.append(s); });
  WaitResult waited = p->Wait();
  watcher.Stop();
  {
    std::lock_guard lk(w->mu);
    w->proc = nullptr;
  }
  if (auto err = ctx.Err()) {
    r.Status = -1;
    r.Err = base::Fail(*err);
  } else if (!waited && waited.error().Status) {
    r.Status = *waited.error().Status;
  } else if (!waited) {
    r.Status = -1;
    r.Err = base::Fail(waited.error().Err);
  }
  return r;
}

}  // namespace pelmora::agent
