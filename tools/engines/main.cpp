// pelmora-engines: the engine layer from the command line, for checking it against real or
// recorded engine output.

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/engines/codex_args_command.h"
#include "tools/engines/parse_command.h"

namespace {

struct Command {
  std::string_view name;
  int (*run)(std::span<const std::string> args);
};

constexpr Command kCommands[] = {
    {"parse", pelmora::engines::ParseCommand},
    {"codex-args", pelmora::engines::CodexArgsCommand},
};

constexpr std::string_view kUsage = R"(usage: pelmora-engines <command> [arguments]

Commands:
  parse claude|codex [--lang ko|en]   engine output on standard input to parser outputs
  codex-args --work DIR --mcp-url URL [--resume REF] [--model ID] [--image PATH]...
                                      the arguments of one Codex turn
)";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) {
    for (const Command& c : kCommands) {
      if (args[0] == c.name) return c.run(std::span(args).subspan(1));
    }
  }
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}
