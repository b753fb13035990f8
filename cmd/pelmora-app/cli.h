#pragma once

#include <string>
#include <vector>

#include "cmd/pelmora-app/deps.h"

namespace pelmora::cmd {

// Runs the command line: cleans the arguments macOS hands over, answers a second start of a
// running, paired computer at once, builds `deps` and runs one command. Answers the exit code.
int realMain(const Process& p);

// Runs one command; answers its exit code (2 for bad usage).
int dispatch(const base::Context& ctx, const std::shared_ptr<deps>& d,
             const std::vector<std::string>& args);

// The arguments without the process-serial-number arguments macOS adds.
std::vector<std::string> dropPSN(const std::vector<std::string>& args);

// The usage text, two lines.
extern const std::string_view kUsage;

}  // namespace pelmora::cmd
