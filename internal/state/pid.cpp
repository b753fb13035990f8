#include "internal/state/pid.h"

#include <errno.h>
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

#include "internal/base/text.h"
#include "internal/fsx/fsx.h"

namespace pelmora::state {

namespace {

constexpr size_t kMaxPidFile = 4096;

}  // namespace

bool pidAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

base::Status WritePid(const std::string& folder, pid_t pid) {
  if (auto st = fsx::MkdirAll(folder, 0755); !st) return st;
  // Replaced whole: `stop` must never find the file empty, also when the disk is full.
  return fsx::WriteFileAtomic(fsx::Join(folder, "app.pid"), std::to_string(pid) + "\n", 0644,
                              fsx::Join(folder, "app.pid.tmp"));
}

pid_t ReadPid(const std::string& folder) {
  auto text = fsx::ReadFile(fsx::Join(folder, "app.pid"), kMaxPidFile);
  if (!text) return 0;
  std::string_view s = base::text::TrimSpace(*text);
  // A sign is part of a decimal number; "+5" names 5 like "5".
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  if (v < std::numeric_limits<pid_t>::min() || v > std::numeric_limits<pid_t>::max()) return 0;
  return static_cast<pid_t>(v);
}

}  // namespace pelmora::state
