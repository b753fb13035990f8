// pelmora-standin: the stand-in for the macOS programs the application runs. Installed under
// the build's system root once per program name; see README.md for the protocol.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testkit/files.h"
#include "internal/testkit/standin_tools.h"
#include "internal/testkit/standins.h"

namespace pelmora::testkit {
namespace {

using Args = std::vector<std::string>;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The first rule for this call with uses left, its use counted; nullopt when none matches.
std::optional<StandInAnswer> pickAnswer(const std::string& dir, const std::string& tool,
                                        const Args& args) {
  std::string path = standin::AnswersFile(dir, tool);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One stand-in at a time reads the rules and counts uses.
  ::flock(fd, LOCK_EX);
  std::optional<StandInAnswer> picked;
  auto text = ReadText(path);
  std::vector<long> used;
  std::string usedPath = standin::UsedFile(dir, tool);
  if (auto u = ReadText(usedPath)) {
    for (const auto& line : Lines(*u)) used.push_back(std::strtol(line.c_str(), nullptr, 10));
  }
  auto rules = Lines(text.value_or(""));
  used.resize(rules.size(), 0);
  for (size_t i = 0; i < rules.size(); ++i) {
    StandInAnswer a = standin::DecodeAnswer(rules[i]);
    if (!standin::Matches(a, args)) continue;
    if (a.times > 0 && used[i] >= a.times) continue;
    ++used[i];
    picked = std::move(a);
    std::string out;
    for (long n : used) out += std::to_string(n) + "\n";
    WriteText(usedPath, out, 0644);
    break;
  }
  ::close(fd);
  return picked;
}

int answer(const StandInAnswer& a) {
  writeAll(STDOUT_FILENO, a.out);
  writeAll(STDERR_FILENO, a.err);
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
