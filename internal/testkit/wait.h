#pragma once

#include <chrono>
#include <functional>

namespace pelmora::testkit {

// Polls, every 10 ms, until `done` holds, for what another process or thread makes true on its
// own; false when `limit` passes first.
bool Eventually(const std::function<bool()>& done,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(60));

}  // namespace pelmora::testkit
