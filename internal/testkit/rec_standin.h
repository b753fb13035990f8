#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testkit/engine_standins.h"

// The stand-in recording helper: the stand-in engine program playing `pelmora-rec` as recording
// control runs it, driven by scenarios (lines with pauses, standard error, the exit code, what
// SIGINT does, hanging). Its calls and rules live in a stand-in folder of its own, which the
// helper finds through the environment entry EnvEntry() (pass it in the recorder's Env).
namespace pelmora::testkit {

// What one run of the helper does, in order: the lines (standard output and error, each after
// its pause), then the end: hang, or exit with `exit_code`. SIGINT is ignored, or answered by
// `on_sigint` (its lines, then its exit code), or ends it as a signal does.
struct RecScenario {
  std::vector<EngineLine> lines;
  int exit_code = 0;
  bool hang = false;
  bool ignore_sigint = false;
  std::optional<EngineSignalAnswer> on_sigint;
  // Which runs it plays: those with an argument containing this text (all when empty); at most
  // `times` runs (0: any number).
  std::string contains;
  int times = 0;
};

class RecStandIn {
 public:
  // Uses `dir` (created when missing) as the stand-in folder; the test's environment stays as
  // it is.
  explicit RecStandIn(std::string dir);

  // The helper program: a link named pelmora-rec in `folder` (created when missing).
  static std::string Install(const std::string& folder);

  // "PELMORA_STANDIN_DIR=<dir>".
  std::string EnvEntry() const;
  // Adds a scenario; scenarios are tried in the order they were added.
  void Play(const RecScenario& s) const;
  // The runs so far, in the order they started.
  std::vector<EngineCall> Calls() const;
  bool WaitForCalls(size_t n) const;

 private:
  EngineStandIns engines_;
};

// Lines of the helper, as `pelmora-rec record` prints them.
namespace recline {
// `window`, with the window object and the video size.
std::string Window(std::string_view title, std::string_view app, int width, int height,
                   int64_t recordFrom, int coveredPct = 0, bool raised = false);
std::string RecStarted(int64_t t);
std::string Stop(int64_t t, std::string_view why);
std::string Stats(int64_t complete, int64_t idle, int64_t dropped, double span, double completeFps);
std::string Saved(int64_t t, std::string_view path, int64_t bytes);
// `error` with its code and a detail text.
std::string Error(std::string_view code, std::string_view detail = {});
}  // namespace recline

}  // namespace pelmora::testkit
