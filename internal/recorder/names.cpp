#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include "internal/base/random.h"
#include "internal/fsx/fsx.h"
#include "internal/recorder/job.h"

namespace pelmora::recorder {

std::string newID(int64_t nowMs) {
  static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string base36;
  uint64_t v = nowMs > 0 ? static_cast<uint64_t>(nowMs) : 0;
  do {
    base36.insert(base36.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  std::array<unsigned char, 2> rnd{};
  if (!base::RandomBytes(rnd)) {
    // Without the secure source nothing sound can go on (as for every other id).
    std::abort();
  }
  return fmt::format("rec-{}{:02x}{:02x}", base36, rnd[0], rnd[1]);
}

namespace {

// Whether nothing lies at the path; a look-up that fails otherwise counts as taken.
bool absent(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

std::string freeName(const std::string& dir, std::chrono::system_clock::time_point now,
                     const std::vector<std::string>& taken) {
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&secs, &local);
  std::string base =
      fmt::format("rec-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  auto free = [&](const std::string& path) {
    return absent(path) && std::find(taken.begin(), taken.end(), path) == taken.end();
  };
  std::string first = fsx::Join(dir, base + ".mp4");
  if (free(first)) return first;
  for (int n = 2; n <= 999; ++n) {
    std::string path = fsx::Join(dir, fmt::format("{}-{}.mp4", base, n));
    if (free(path)) return path;
  }
  return {};
}

}  // namespace pelmora::recorder
