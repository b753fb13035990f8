// pelmora-engines: the engine layer from the command line, for developers. It finds and runs the
// engines exactly as the app does, with this process's environment and the app folder under
// HOME. A development tool: never part of the bundle.

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/paths.h"
#include "internal/agent/sys.h"
#include "internal/base/context.h"
#include "internal/consts/consts.h"
#include "internal/state/app_dir.h"
#include "tools/engines/codex_args_command.h"
#include "tools/engines/parse_command.h"
#include "tools/engines/run_command.h"

extern char** environ;

namespace {

using namespace pelmora;

// What every command works with: the app's view of this system.
struct toolEnv {
  agent::Sys sys;
  std::string appDir;
  agent::Paths paths;
};

toolEnv fromProcess() {
  auto getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  toolEnv t;
  t.sys.GOOS = std::string(consts::kGOOS);
  t.sys.Home = getenv("HOME");
  t.sys.Getenv = getenv;
  t.sys.Environ = [] {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
  };
  t.appDir = state::AppDir(t.sys.GOOS, t.sys.Home, getenv);
  t.paths = agent::NewPaths(t.appDir);
  return t;
}

using Args = std::span<const std::string>;

struct command {
  std::string_view name;
  std::string_view args;  // how its arguments look
  std::string_view help;
  size_t min_args;
  size_t max_args;  // SIZE_MAX: any number
  int (*run)(toolEnv&, Args);
};

int usage(std::string_view problem);

void printLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// find NAME: the path and a line feed (exit 0), or nothing (exit 1).
int find(toolEnv& t, Args args) {
  std::string path = t.sys.Find(args[0]);
  if (path.empty()) return 1;
  printLine(path);
  return 0;
}

// env NAME [NAME=VALUE ...]: the environment of the found engine with the extras, one entry a
// line (exit 0); nothing when the engine is not found (exit 1).
int env(toolEnv& t, Args args) {
  for (const auto& extra : args.subspan(1)) {
    auto eq = extra.find('=');
    if (eq == std::string::npos || eq == 0) return usage("not a NAME=VALUE entry: " + extra);
  }
  std::string path = t.sys.Find(args[0]);
  if (path.empty()) return 1;
  std::vector<std::string> extra(args.begin() + 1, args.end());
  for (const auto& entry : t.sys.ChildEnv(path, extra)) printLine(entry);
  return 0;
}

// version NAME: the version of the found engine as the app reads it, and a line feed (exit 0);
// nothing when the engine is not found or no version can be read (exit 1).
int version(toolEnv& t, Args args) {
  std::string path = t.sys.Find(args[0]);
  if (path.empty()) return 1;
  std::vector<std::string> extra;
  if (args[0] == "claude") extra.push_back("CLAUDE_CONFIG_DIR=" + t.paths.Claude);
  if (args[0] == "codex") extra.push_back("CODEX_HOME=" + t.paths.Codex);
  std::string v = t.sys.version(base::Context::Background(), path, extra);
  if (v.empty()) return 1;
  printLine(v);
  return 0;
}

// The commands that read what engines print, say how a run starts or run one; they check their
// own arguments.
int parse(toolEnv&, Args args) { return engines::ParseCommand(args); }
int codexArgs(toolEnv&, Args args) { return engines::CodexArgsCommand(args); }
int run(toolEnv& t, Args args) { return engines::RunCommand(t.sys, t.paths, args); }

constexpr command kCommands[] = {
    {"find", "NAME", "the path of engine NAME as the app finds it; exit 1 when there is none", 1, 1,
     find},
    {"env", "NAME [NAME=VALUE ...]",
     "the environment the app runs engine NAME with, the extra entries last; exit 1 when the "
     "engine is not found",
     1, SIZE_MAX, env},
    {"parse", "claude|codex [--lang ko|en]",
     "engine output on standard input, one JSON line per parser output", 1, 3, parse},
    {"codex-args", "--work DIR --mcp-url URL [--resume REF] [--model ID] [--image PATH]...",
     "the arguments of one Codex turn, as one JSON array", 0, SIZE_MAX, codexArgs},
    {"version", "NAME", "the version of engine NAME as the app reads it; exit 1 when there is none",
     1, 1, version},
    {"run",
     "--engine claude|codex --text TEXT [--session REF] [--model ID] [--lang ko|en] "
     "[--mcp-url URL] [--memo TEXT] [--image FILE]... [--kept-image FILE]... "
     "[--token-file FILE] [--max-stall MS] [--max-turn MS] [--kill-after MS] [--stop-after MS]",
     "one chat turn as the app runs it, one JSON line per report of the run", 0, SIZE_MAX, run},
};

std::string usageText() {
  std::string text =
      "usage: pelmora-engines COMMAND [ARGUMENTS]\n\n"
      "The app's engine layer with this environment and the app folder under $HOME.\n\n"
      "Commands:\n";
  for (const auto& c : kCommands) {
    text += "  " + std::string(c.name) + " " + std::string(c.args) + "\n      " +
            std::string(c.help) + "\n";
  }
  return text;
}

int usage(std::string_view problem) {
  std::string text = "pelmora-engines: " + std::string(problem) + "\n\n" + usageText();
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("no command given");
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    std::string text = usageText();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  for (const auto& c : kCommands) {
    if (args[0] != c.name) continue;
    Args rest = Args(args).subspan(1);
    if (rest.size() < c.min_args || rest.size() > c.max_args ||
        (!rest.empty() && rest[0].empty())) {
      return usage("usage: " + std::string(c.name) + " " + std::string(c.args));
    }
    toolEnv t = fromProcess();
    int code = c.run(t, rest);
    if (std::fflush(stdout) != 0) return 1;
    return code;
  }
  return usage("unknown command: " + args[0]);
}
