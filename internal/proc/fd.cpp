#include "internal/proc/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

namespace pelmora::proc::internal {

namespace {

// Moves a descriptor above the standard three (keeping it close-on-exec).
bool LiftAboveStandard(UniqueFd& fd, int* err) {
  if (fd.Get() > 2) return true;
  int lifted = fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) {
    *err = errno;
    return false;
  }
  fd.Reset(lifted);
  return true;
}

}  // namespace

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::optional<Pipe> MakePipe(int* err) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *err = errno;
    return std::nullopt;
  }
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (!LiftAboveStandard(p.read, err) || !LiftAboveStandard(p.write, err)) return std::nullopt;
  return p;
}

UniqueFd MakeEventFd(int* err) {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) *err = errno;
  return UniqueFd(fd);
}

void Notify(int eventfd) {
  if (eventfd < 0) return;
  uint64_t one = 1;
  // Fails only when the counter would overflow, and then it is readable already.
  [[maybe_unused]] ssize_t n = write(eventfd, &one, sizeof one);
}

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

base::TimePoint After(base::Duration d) {
  const auto now = base::SteadyClock::now();
  if (d > base::Duration::zero() && d > base::TimePoint::max() - now) return base::TimePoint::max();
  return now + d;
}

int PollUntil(pollfd* fds, nfds_t n, std::optional<base::TimePoint> deadline) {
  for (;;) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline) {
      auto left = *deadline - base::SteadyClock::now();
      if (left < base::Duration::zero()) left = base::Duration::zero();
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &ts;
    }
    int r = ppoll(fds, n, timeout, nullptr);
    if (r >= 0 || errno != EINTR) return r;
  }
}

ssize_t WriteNoSigpipe(int fd, std::string_view data) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = write(fd, data.data(), data.size());
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    // Take back the SIGPIPE this write raised, so it is not delivered once the mask is restored.
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

}  // namespace pelmora::proc::internal
