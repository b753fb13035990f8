#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace pelmora::cmd {

// Makes removing `path` fail: a read-only parent for an ordinary user, the immutable flag for
// root. Answers the undo, or nothing when this file system cannot do it.
inline std::function<void()> pin(const std::string& parent, const std::string& path) {
  if (::geteuid() != 0) {
    ::chmod(parent.c_str(), 0555);
    return [parent] { ::chmod(parent.c_str(), 0755); };
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  if (!ok) return nullptr;
  return [path] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  };
}

}  // namespace pelmora::cmd
