#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace pelmora::testkit {

// Polls, every 10 ms, until `done` holds, for what another process or thread makes true on its
// own; false when `limit` passes first.
bool Eventually(const std::function<bool()>& done,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(60));

// Whether a process is gone: there is no such process, or it is a zombie nobody has reaped yet.
bool Gone(pid_t pid);

}  // namespace pelmora::testkit
