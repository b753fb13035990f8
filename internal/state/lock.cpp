#include "internal/state/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "internal/fsx/fsx.h"

namespace pelmora::state {

namespace {

enum class Attempt { kAcquired, kHeldElsewhere };

// Opens (creating, mode 0644) the lock file and tries the lock; on kAcquired *fd holds it.
base::Result<Attempt> attempt(const std::string& folder, int* fd) {
  std::string path = fsx::Join(folder, "app.lock");
  int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (f < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  // The file-creation mask must not make the lock file private; it was created empty and is
  // never written, so setting its mode is all there is to it (a failure changes nothing).
  (void)::fchmod(f, 0644);
  int rc;
  do {
    rc = ::flock(f, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    *fd = f;
    return Attempt::kAcquired;
  }
  int err = errno;
  ::close(f);
  if (err == EWOULDBLOCK) return Attempt::kHeldElsewhere;
  return base::Fail(fmt::format("lock {}: {}", path, std::strerror(err)));
}

}  // namespace

AppLock::AppLock(AppLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppLock& AppLock::operator=(AppLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppLock::~AppLock() { Release(); }

void AppLock::Release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

base::Result<AppLock> TryAppLock(const std::string& folder) {
  if (auto st = fsx::MkdirAll(folder, 0755); !st) return std::unexpected(st.error());
  int fd = -1;
  auto r = attempt(folder, &fd);
  if (!r) return std::unexpected(r.error());
  if (*r == Attempt::kHeldElsewhere) return AppLock();
  return AppLock(fd);
}

bool AppLockHeld(const std::string& folder) {
  int fd = -1;
  auto r = attempt(folder, &fd);
  if (!r) return false;
  if (*r == Attempt::kAcquired) {
    ::close(fd);
    return false;
  }
  return true;
}

}  // namespace pelmora::state
