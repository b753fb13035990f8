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

// Opens the lock file, creating it (mode 0644, whatever the file-creation mask) when it is
// missing. An existing file keeps the mode it has: the lock file is never written, so nothing
// of it is ours to change once it is there.
base::Result<int> openLockFile(const std::string& path) {
  for (;;) {
    int f = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (f >= 0) return f;
    if (errno != ENOENT) break;
    f = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (f >= 0) {
      (void)::fchmod(f, 0644);
      return f;
    }
    // Made by someone else between the two opens: open theirs.
    if (errno != EEXIST) break;
  }
  return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
}

// Opens the lock file `name` in the folder and tries the lock; on kAcquired *fd holds it.
base::Result<Attempt> attempt(const std::string& folder, std::string_view name, int* fd) {
  std::string path = fsx::Join(folder, name);
  auto f = openLockFile(path);
  if (!f) return std::unexpected(f.error());
  int rc;
  do {
    rc = ::flock(*f, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    *fd = *f;
    return Attempt::kAcquired;
  }
  int err = errno;
  ::close(*f);
  if (err == EWOULDBLOCK) return Attempt::kHeldElsewhere;
  return base::Fail(fmt::format("lock {}: {}", path, std::strerror(err)));
}

}  // namespace

base::Result<AppLock> AppLock::Try(const std::string& folder, std::string_view name) {
  if (auto st = fsx::MkdirAll(folder, 0755); !st) return std::unexpected(st.error());
  int fd = -1;
  auto r = attempt(folder, name, &fd);
  if (!r) return std::unexpected(r.error());
  if (*r == Attempt::kHeldElsewhere) return AppLock();
  return AppLock(fd);
}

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
  return AppLock::Try(folder, "app.lock");
}

base::Result<AppLock> TrySetupLock(const std::string& folder) {
  return AppLock::Try(folder, "setup.lock");
}

bool AppLockHeld(const std::string& folder) {
  int fd = -1;
  auto r = attempt(folder, "app.lock", &fd);
  if (!r) return false;
  if (*r == Attempt::kAcquired) {
    ::close(fd);
    return false;
  }
  return true;
}

}  // namespace pelmora::state
