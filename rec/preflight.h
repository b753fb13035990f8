#pragma once

#include <sys/types.h>

#include <string>

#include "rec/output.h"

namespace pelmora::rec {

// The permission and process facts: `screen`, `accessibility`, `macos`, `pid`, `ppid`,
// `parent_path`, `responsible_pid`, `responsible_path`, `arch`. None of the reads can fail.
Json::Object preflightInfo();

// Screen capture is possible: the display in DISPLAY opens and offers Composite 0.2 or later.
bool screenGranted();
// Windows can be raised and focused: the display in DISPLAY opens.
bool accessibilityGranted();
// The first three numbers of the kernel release, joined by "." (missing ones are 0).
std::string macOSVersion();
// The version of a release text such as "6.1.0-18-amd64" (for macOSVersion).
std::string versionOfRelease(const std::string& release);
// A process's executable path; empty for a pid of 0 or less or when it cannot be read.
std::string pathOf(pid_t pid);
// The process the system holds responsible for pid, through the system function looked up by
// name at run time; -1 when the system has none.
pid_t responsiblePid(pid_t pid);
// The processor architecture of the build: "x86_64".
const char* archName();

}  // namespace pelmora::rec
