#pragma once

// The two commands that reach the window server: `windows` and `record`.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "rec/capture.h"
#include "rec/main_loop.h"
#include "rec/output.h"

namespace pelmora::rec {

// What a command runs with. The program fills it with the X11 layer, the output routines and
// process exits; tests give a fake layer and collect the lines. Zero durations mean the usual
// values.
struct CommandEnv {
  CaptureLayer& layer;
  // The main run loop, on which the stop signal's signal sources and timers run.
  MainLoop& loop;
  // Prints one line.
  std::function<void(const Json::Object&)> emit = rec::emit;
  // Prints the error line of a failure; the program's ends the process with the code.
  std::function<void(int, std::string_view, Json::Object)> die = rec::die;
  // Ends the command after its last line; the program's ends the process with the code.
  std::function<void(int)> exit;
  std::function<bool()> screenGranted;
  std::function<Json::Object()> preflight;
  std::function<int64_t()> nowMs = rec::nowMs;
  base::Duration settle{};       // 0.3 s after a raise
  base::Duration finish_wait{};  // 15 s for the writer to finish
};

// The options of `record`.
struct RecordOptions {
  std::string title;
  double seconds = 0;
  std::string out;
  int64_t fps = 60;
  bool raise = false;
  int64_t startAt = 0;  // epoch milliseconds; 0 without a start time
};

// Reads the options in their order; on a failure, the error code of the usage failure: the
// usage text or "bad --start-at". A frame rate outside 1...240 and a length that is not a
// finite number above 0 are usage failures.
std::expected<RecordOptions, std::string> readRecordOptions(const std::vector<std::string>& args);

// `windows`: lists the browser windows. Returns the exit code once the command has ended
// (through `die` or `exit`).
int listWindows(CommandEnv& env);

// `record`: finds the one browser window whose title holds the marker, makes sure it can be
// seen, records it for the given seconds and saves the movie. `args` are the command line
// without the program. Returns the exit code once the command has ended.
int record(const std::vector<std::string>& args, CommandEnv& env);

}  // namespace pelmora::rec
