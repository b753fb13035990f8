#include "rec/cli.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal/base/task_group.h"
#include "rec/main_loop.h"
#include "rec/output.h"
#include "rec/preflight.h"
#include "rec/selftest.h"
#include "rec/writer.h"

namespace pelmora::rec {

namespace {

// `windows` and `record` need the window server's capture, which this build does not have
// yet: both end with the capture error their content query would give.
[[noreturn]] void captureCommand() {
  die(1, "capture_error",
      {{"domain", std::string(kErrorDomain)},
       {"code", 1},
       {"detail", "screen capture is not in this build"}});
}

}  // namespace

std::optional<std::string> flag(const std::vector<std::string>& args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A reader that went away makes a line go missing, never ends the helper.
  ::signal(SIGPIPE, SIG_IGN);
  silenceLibraryLogs();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string command = args.empty() ? "" : args.front();

  if (command == "preflight") {
    emit(preflightInfo());
    return 0;
  }
  if (command == "selftest") return selftest();
  if (command == "selftest-writer") selftestWriter(args);
  if (command == "windows" || command == "record") {
    MainLoop loop;
    base::TaskGroup tasks;
    tasks.Go([] { captureCommand(); });
    loop.Run();
    return 0;
  }
  die(64, kUsage);
}

}  // namespace pelmora::rec
