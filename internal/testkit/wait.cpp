#include "internal/testkit/wait.h"

#include <thread>

namespace pelmora::testkit {

bool Eventually(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pelmora::testkit
