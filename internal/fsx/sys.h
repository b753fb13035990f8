#pragma once

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/fsx/fsx.h"

// Small pieces shared by the files of this component; not for use elsewhere.
namespace pelmora::fsx {

// Owns one descriptor and closes it once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  bool ok() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // close(2)'s answer; 0 when there was nothing to close. The descriptor is gone either way
  // (retrying close after EINTR could close a descriptor another thread just opened).
  int close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// "<op> <path>: <system text>", with kNotExist for ENOENT.
inline base::Error ErrnoError(int err, std::string_view op, std::string_view path) {
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return base::Error(kNotExist, std::move(text));
  return base::Error(std::move(text));
}

inline std::unexpected<base::Error> Fail(int err, std::string_view op, std::string_view path) {
  return std::unexpected<base::Error>(ErrnoError(err, op, path));
}

inline std::unexpected<base::Error> tooLarge(std::string_view path, size_t max) {
  return base::Fail(fmt::format("read {}: file is larger than {} bytes", path, max));
}

}  // namespace pelmora::fsx
