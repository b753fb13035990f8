#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/agent/event.h"
#include "internal/agent/images.h"
#include "internal/agent/parser.h"
#include "internal/agent/paths.h"
#include "internal/agent/process.h"
#include "internal/agent/sys.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

// The run manager: one chat turn per Run on a local engine, from the start of its command line
// to the run's one final event.
namespace pelmora::agent {

class Prober;

// One run request of the chat manager.
struct Spec {
  std::string RunID;       // at most one active run per id
  std::string Engine;      // "claude" or "codex"
  std::string Text;        // the person's prompt
  std::string SessionRef;  // the engine session of the chat's previous run; empty: a new one
  std::string RunToken;    // the service's token for this run; reaches the engine only through
                           // PELMORA_RUN_TOKEN in its environment
  std::string McpURL;      // the service's tool endpoint for this run
  std::string Model;       // empty: the engine's default
  std::string Lang;        // "ko" or "en": the language of the texts the parsers write
  std::vector<Image> Images;
  std::string Memo;  // the person's standing note; Claude runs add it to their system prompt
};

// How a run reports. The run manager calls it only from the task that called Run, in order.
class Sink {
 public:
  virtual ~Sink() = default;
  // One event of the run; the last one is the final done or error.
  virtual void Event(const std::string& runID, const agent::Event& ev) = 0;
  // The run's engine session is now `ref`; the chat keeps it for its next run.
  virtual void Session(const std::string& runID, const std::string& ref) = 0;
};

// A run in progress. Its stop signal closes once, for every waiter at once.
struct activeRun {
  activeRun() { std::tie(stop, close) = base::WithCancel(base::Context::Background()); }
  // Closes the stop signal; later calls do nothing.
  void requestStop() const { close(); }
  bool stopped() const { return stop.Done(); }

  base::Context stop;  // done once a stop was requested
  base::CancelFunc close;
};

// The run manager. The chat side fills Sys, Paths, Probe and Log once and leaves the durations
// at zero (their defaults); tests shorten them.
//
// THREAD SAFETY: Run may be called from any number of tasks at once (one per run); Stop and
// StopAll from any task at any time. The fields above `mu_` must not change once runs start.
// Every engine process of a run is owned by that Run call: when Run returns, the process and
// whatever it left in its process group have ended.
class Runner {
 public:
  agent::Sys Sys;
  agent::Paths Paths;
  std::shared_ptr<Prober> Probe;  // the Codex sandbox self-test; Codex runs need it
  LogFn Log;                      // empty: nothing is logged
  base::Duration MaxStall{};      // longest silence of an engine; zero: 6 minutes
  base::Duration MaxTurn{};       // longest life of one engine process; zero: 30 minutes
  // Grace after the end of a turn before the interrupt, and between the interrupt and the kill;
  // zero: 8 seconds.
  base::Duration KillAfter{};
  TempMaker tempFile;  // makes the run files; empty: agent::tempFile

  // Carries out one turn and returns after its final event (done or error) went to the sink.
  // The end of ctx stops a running engine as Stop does.
  void Run(const base::Context& ctx, const Spec& spec, Sink& sink);
  // Asks the run to stop and returns at once; an unknown id is ignored.
  void Stop(const std::string& runID);
  // Closes the run manager for good (Run then answers a single done and starts nothing) and
  // asks every active run to stop; returns at once.
  void StopAll();

 private:
  // A run file made under mu_: its path (set once created, also when writing failed), whether
  // the run manager was still open, and how writing went.
  struct runFile {
    std::string path;
    bool open = true;
    base::Status err;
  };
  // One engine process's final event and the tail of its standard error.
  struct pumped {
    agent::Event ev;
    std::string tail;
  };

  agent::Event runEngine(const base::Context& ctx, Sink& sink, activeRun& run, const Spec& spec);
  agent::Event runClaude(const base::Context& ctx, Sink& sink, activeRun& run, const Spec& spec);
  agent::Event runCodex(const base::Context& ctx, Sink& sink, activeRun& run, const Spec& spec);
  pumped pump(const base::Context& ctx, lineParser& parser, Sink& sink, activeRun& run,
              const Spec& spec, const Cmd& cmd);
  runFile memoPrompt(std::string_view memo);
  runFile runMCP(std::string_view url);
  // Writes a log line of the run; the run token never reaches the log.
  void log(const Spec& spec, std::string_view line) const;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<activeRun>> runs_;  // guarded by mu_
  bool closed_ = false;                                     // guarded by mu_
};

}  // namespace pelmora::agent
