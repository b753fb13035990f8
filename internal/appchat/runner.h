#pragma once

#include <memory>
#include <string>

#include "internal/agent/runner.h"
#include "internal/base/context.h"

namespace pelmora::appchat {

// The chat manager's view of the engine layer's run manager.
//
// THREAD SAFETY: Run is called from one task per run, any number at once; Stop and StopAll
// from any task at any time, never while the manager holds its lock.
class Runner {
 public:
  virtual ~Runner() = default;
  // Carries out one turn and returns after the run's final event (done or error) reached the
  // sink, every call of which comes from the calling task. The end of ctx stops the run. No
  // event or session reference holds the run token: the engine layer hides it first.
  virtual void Run(const base::Context& ctx, const agent::Spec& spec, agent::Sink& sink) = 0;
  // Asks the run to stop and returns at once; an unknown id is ignored.
  virtual void Stop(const std::string& runID) = 0;
  // Stops every run and refuses new ones for good; returns at once.
  virtual void StopAll() = 0;
};

// The engine layer's run manager behind this view; the adapter shares its ownership.
std::shared_ptr<Runner> EngineRunner(std::shared_ptr<agent::Runner> runner);

}  // namespace pelmora::appchat
