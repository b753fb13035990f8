#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/pelmora-app/cli.h"
#include "cmd/pelmora-app/platform.h"
#include "cmd/pelmora-app/signal_watch.h"

extern char** environ;

int main(int argc, char** argv) {
  using namespace pelmora;
  // Interrupt and terminate end the process as usual until the command's signal watch is made.
  cmd::IgnoreBrokenPipes();

  cmd::Process p;
  p.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  p.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
  p.environ = [] {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
  };
  p.home = p.getenv("HOME");
  p.exe = cmd::selfExe();
  p.out = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
  p.watchSignals = true;
  return cmd::realMain(p);
}
