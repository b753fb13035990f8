// pelmora-standin: the stand-in for the macOS programs the application runs. Installed under
// the build's system root once per program name; see README.md for the protocol.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testkit/standin_tools.h"
#include "internal/testkit/standins.h"

namespace pelmora::testkit {
namespace {

using Args = std::vector<std::string>;

// The first rule for this call with uses left, its use counted; nullopt when none matches.
std::optional<StandInAnswer> pickAnswer(const std::string& dir, const std::string& tool,
                                        const Args& args) {
  auto line = standin::PickRule(dir, tool, [&](std::string_view rule) -> std::optional<int> {
    StandInAnswer a = standin::DecodeAnswer(rule);
    if (!standin::Matches(a, args)) return std::nullopt;
    return a.times;
  });
  if (!line) return std::nullopt;
  return standin::DecodeAnswer(*line);
}

int answer(const StandInAnswer& a) {
  standin::WriteAll(STDOUT_FILENO, a.out);
  standin::WriteAll(STDERR_FILENO, a.err);
  if (a.hang) {
    for (;;) ::pause();
  }
  return a.exit_code;
}

// What a tool does for a call no rule answers. Tools that must really do something in tests
// (copy a bundle, say) get an entry here; the rest answer nothing and succeed.
using Behaviour = std::function<int(const Args&)>;
const std::map<std::string, Behaviour, std::less<>>& behaviours() {
  static const std::map<std::string, Behaviour, std::less<>> table = {
      {"ditto", standin::Ditto},
      {"codesign", standin::Codesign},
      {"launchctl", standin::Launchctl},
  };
  return table;
}

int run(std::string tool, Args args) {
  std::string dir = standin::DirFromEnv();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    standin::AppendLine(dir + "/" + std::string(standin::kCallsFile),
                        standin::EncodeCall({tool, args}));
    if (auto a = pickAnswer(dir, tool, args)) return answer(*a);
  }
  auto it = behaviours().find(tool);
  if (it != behaviours().end()) return it->second(args);
  return 0;
}

}  // namespace
}  // namespace pelmora::testkit

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string tool = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "";
  // Called by its own name, the tool comes first: pelmora-standin defaults read -g ...
  if (tool == "pelmora-standin") {
    if (args.empty()) {
      std::fputs("usage: pelmora-standin <tool> [arguments...]\n", stderr);
      return 64;
    }
    tool = args.front();
    args.erase(args.begin());
  }
  try {
    return pelmora::testkit::run(std::move(tool), std::move(args));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pelmora-standin: %s\n", e.what());
    return 70;
  }
}
