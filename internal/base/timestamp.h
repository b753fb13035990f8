#pragma once

#include <chrono>
#include <string>

namespace pelmora::base {

// The local time of t to the second with its offset: 2026-03-05T09:41:07+09:00, or
// 2026-03-05T00:41:07Z where the local offset is zero. Log lines and history entries use it.
std::string LocalTimestamp(std::chrono::system_clock::time_point t);

}  // namespace pelmora::base
