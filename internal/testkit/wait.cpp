#include "internal/testkit/wait.h"

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "internal/proc/proc.h"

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

}  // namespace pelmora::testkit
