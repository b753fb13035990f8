#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"

// The pid file `app.pid`: names the running copy so that `stop` can signal it. It is read only
// while the app lock is held elsewhere; the lock, not this file, says whether a copy runs.
namespace pelmora::state {

// Whether a process with this id exists: signal 0 reaches it, or it exists but belongs to
// someone else (EPERM). Ids of 0 or less are never signalled and are not alive.
bool pidAlive(pid_t pid);

// Creates the folder (0755) and writes the id in decimal and a line break to `app.pid` (mode
// 0644), replacing the file whole through `app.pid.tmp`: a reader finds the old id or the new
// one, never an empty file. Only the holder of the app lock writes it. 0 means that no copy is
// named.
[[nodiscard]] base::Status WritePid(const std::string& folder, pid_t pid);

// The id in `app.pid`, surrounding blanks and line breaks cut; 0 when the file is missing,
// unreadable or holds no decimal number.
pid_t ReadPid(const std::string& folder);

}  // namespace pelmora::state
