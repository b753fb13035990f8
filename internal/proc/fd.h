#pragma once

#include <poll.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"

// Descriptor plumbing shared by the process layer. Every descriptor made here is close-on-exec.
namespace pelmora::proc::internal {

// Owns one descriptor; closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The text Go gives an errno: strerror's, starting in lower case ("no such file or directory").
std::string ErrnoText(int err);

// A close-on-exec pipe whose two ends are never 0, 1 or 2, so handing them to a child as its
// standard descriptors always works.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
std::optional<Pipe> MakePipe(int* err);

// A non-blocking, close-on-exec eventfd.
UniqueFd MakeEventFd(int* err);
// Makes an eventfd readable (it stays readable: nobody reads it back).
void Notify(int eventfd);

void SetNonBlocking(int fd);

// Now plus d, held within the range of time points (so d may be Duration::max()).
base::TimePoint After(base::Duration d);

// poll() until an event or the deadline (none: no limit); retries on EINTR. Answers poll's
// result: 0 when the deadline passed.
int PollUntil(pollfd* fds, nfds_t n, std::optional<base::TimePoint> deadline);

// write() that never raises SIGPIPE in this process, whatever its disposition: answers what
// write() answers, with errno set (EPIPE when the reader is gone).
ssize_t WriteNoSigpipe(int fd, std::string_view data);

}  // namespace pelmora::proc::internal
