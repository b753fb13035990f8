#include "internal/agent/runner.h"

#include <utility>
#include <vector>

#include "internal/agent/token_guard.h"

namespace pelmora::agent {

void Runner::Run(const base::Context& ctx, const Spec& spec, Sink& sink) {
  auto run = std::make_shared<activeRun>();
  {
    std::unique_lock lk(mu_);
    if (closed_) {
      lk.unlock();
      sink.Event(spec.RunID, agent::Event{.Type = "done"});
      return;
    }
    runs_[spec.RunID] = run;
  }
  agent::Event final = runEngine(ctx, sink, *run, spec);
  sink.Event(spec.RunID, final);
  std::lock_guard lk(mu_);
  auto it = runs_.find(spec.RunID);
  if (it != runs_.end() && it->second == run) runs_.erase(it);
}

void Runner::Stop(const std::string& runID) {
  std::shared_ptr<activeRun> run;
  {
    std::lock_guard lk(mu_);
    auto it = runs_.find(runID);
    if (it == runs_.end()) return;
    run = it->second;
  }
  run->requestStop();
}

void Runner::StopAll() {
  std::lock_guard lk(mu_);
  closed_ = true;
  // Closing a stop signal never waits: its watchers run on the timer service.
  for (auto& [id, run] : runs_) run->requestStop();
}

agent::Event Runner::runEngine(const base::Context& ctx, Sink& sink, activeRun& run,
                               const Spec& spec) {
  if (spec.Engine != "claude" && spec.Engine != "codex") {
    return agent::Event{.Type = "error", .Code = "internal"};
  }
  if (auto ensured = Paths.Ensure(spec.McpURL); !ensured) {
    log(spec, "앱 폴더: " + ensured.error().Text());
    return agent::Event{.Type = "error", .Code = "internal"};
  }
  if (spec.Engine == "claude") return runClaude(ctx, sink, run, spec);
  return runCodex(ctx, sink, run, spec);
}

void Runner::log(const Spec& spec, std::string_view line) const {
  if (Log) Log(hideToken(line, spec.RunToken));
}

}  // namespace pelmora::agent
