#include "internal/appchat/reserve.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "internal/fsx/fsx.h"

namespace pelmora::appchat {

namespace {

constexpr size_t kPiece = 64 << 10;

}  // namespace

base::Status reserve::take() {
  if (path_.empty() || held_) return {};
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return base::Fail(fsx::kNotRegular, path_ + ": not a regular file");
    // Blocks, not length: a file with holes keeps no room.
    if (static_cast<uint64_t>(st.st_blocks) * 512 >= size_) {
      held_ = true;
      return {};
    }
  }
  // Taken only while the disk has as much again to spare: taking it must never be what fills
  // the disk for everything else.
  const size_t slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  if (auto made = fsx::MkdirAll(folder, 0700); !made) return made;
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) {
    return base::Fail("statvfs " + folder + ": " + std::strerror(errno));
  }
  if (static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < 2 * size_) {
    return base::Fail(path_ + ": not enough room on the disk");
  }
  // Written, not merely sized, so the disk really sets the room aside.
  const std::string zeros(kPiece, '\0');
  auto written = fsx::WriteFileAtomic(
      path_,
      [&](fsx::FileSink& sink) {
        for (uint64_t left = size_; left > 0;) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
          if (!sink.Write(std::string_view(zeros.data(), n))) return;
          left -= n;
        }
      },
      0600, path_ + ".tmp");
  if (!written) return written;
  held_ = true;
  return {};
}

bool reserve::release() {
  if (!held_) return false;
  held_ = false;
  // Gone already (removed behind the app's back): nothing to give, and nothing lost.
  (void)::unlink(path_.c_str());
  return true;
}

}  // namespace pelmora::appchat
