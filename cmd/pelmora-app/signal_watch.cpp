#include "cmd/pelmora-app/signal_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace pelmora::cmd {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

SignalWatch::SignalWatch(base::CancelFunc cancel) {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sigfd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  stopfd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sigfd_ < 0 || stopfd_ < 0) {
    // Without a watch the signals must keep their default effect: blocked, nothing would ever
    // end the process short of a kill.
    if (sigfd_ >= 0) ::close(std::exchange(sigfd_, -1));
    if (stopfd_ >= 0) ::close(std::exchange(stopfd_, -1));
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  thread_ = std::thread([this, cancel] {
    pollfd fds[2] = {{sigfd_, POLLIN, 0}, {stopfd_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        while (::read(sigfd_, &info, sizeof info) == sizeof info) {
        }
        cancel();
      }
    }
  });
}

SignalWatch::~SignalWatch() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stopfd_, &one, sizeof one);
    thread_.join();
  }
  if (sigfd_ >= 0) ::close(sigfd_);
  if (stopfd_ >= 0) ::close(stopfd_);
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace pelmora::cmd
