#include "internal/testkit/wait.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "internal/proc/proc.h"
#include "internal/testkit/files.h"

namespace pelmora::testkit {

bool Eventually(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool Gone(pid_t pid) {
  if (!proc::Alive(pid)) return true;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  auto paren = stat.rfind(')');
  return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

std::vector<pid_t> PidLines(std::string_view text) {
  std::vector<pid_t> pids;
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
    std::string_view line = text.substr(0, nl);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (ec == std::errc() && end == line.data() + line.size() && pid > 0) pids.push_back(pid);
  }
  return pids;
}

std::vector<pid_t> PidsWrittenTo(const std::string& path) {
  return PidLines(ReadText(path).value_or(""));
}

std::optional<pid_t> WaitForPid(const std::string& path,
                                std::chrono::steady_clock::duration limit) {
  std::vector<pid_t> pids;
  bool written = Eventually([&] { return !(pids = PidsWrittenTo(path)).empty(); }, limit);
  return written ? std::optional(pids.front()) : std::nullopt;
}

}  // namespace pelmora::testkit
