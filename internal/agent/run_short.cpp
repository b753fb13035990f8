#include <memory>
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
  auto watcher = ctx.AfterFunc([weak = std::weak_ptr<Proc>(p)] {
    if (auto live = weak.lock()) (void)live->Kill();
  });
  (void)p->Stdout().Read(base::Context::Background(), kShortOutputMax,
                         [&r](std::string_view s) { r.Out.append(s); });
  WaitResult waited = p->Wait();
  watcher.Stop();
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
