#include "internal/base/timestamp.h"

#include <fmt/format.h>

#include <ctime>

namespace pelmora::base {

std::string LocalTimestamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff / 60;
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
}

}  // namespace pelmora::base
