#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::testkit {

// Polls, every 10 ms, until `done` holds, for what another process or thread makes true on its
// own; false when `limit` passes first.
bool Eventually(const std::function<bool()>& done,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(60));

// Whether a process is gone: there is no such process, or it is a zombie nobody has reaped yet.
bool Gone(pid_t pid);

// The process ids in `text`, one a line, from the lines a line feed has ended only: a shell's
// `echo $$ > f` creates the file before the number is in it, so an empty or unended last line is
// still being written. Ended lines that are no process id (other output, the "0" of a pid file
// that names nobody) are passed over.
std::vector<pid_t> PidLines(std::string_view text);

// PidLines of the file at `path`; empty while the file is missing.
std::vector<pid_t> PidsWrittenTo(const std::string& path);

// Waits (as Eventually) until a process has written its id to `path` as a whole line; the first
// id, or nullopt when `limit` passes first.
std::optional<pid_t> WaitForPid(
    const std::string& path, std::chrono::steady_clock::duration limit = std::chrono::seconds(60));

}  // namespace pelmora::testkit
