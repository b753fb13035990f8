#include "rec/cli.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal/base/task_group.h"
#include "rec/commands.h"
#include "rec/main_loop.h"
#include "rec/output.h"
#include "rec/preflight.h"
#include "rec/selftest.h"
#include "rec/writer.h"
#include "rec/x11_layer.h"

namespace pelmora::rec {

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
    // Both commands end the process themselves, from their task: nothing here is ever torn
    // down while they run.
    MainLoop loop;
    std::unique_ptr<CaptureLayer> layer = makeX11Layer();
    CommandEnv env{.layer = *layer, .loop = loop};
    env.exit = [](int code) {
      std::fflush(stdout);
      ::_exit(code);
    };
    env.screenGranted = screenGranted;
    env.preflight = preflightInfo;
    base::TaskGroup tasks;
    tasks.Go([&env, &args, command] {
      env.exit(command == "windows" ? listWindows(env) : record(args, env));
    });
    loop.Run();
    return 0;
  }
  die(64, kUsage);
}

}  // namespace pelmora::rec
