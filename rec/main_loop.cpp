#include "rec/main_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <set>

namespace pelmora::rec {

namespace {

// The pipe that signal handlers write into: made once, kept for the life of the process.
int g_signal_pipe[2] = {-1, -1};

void onSignal(int sig) {
  const int saved = errno;
  const auto b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

std::mutex& handlerMutex() {
  static std::mutex mu;
  return mu;
}

// Makes the pipe (when needed) and installs the handler of sig (once).
void installHandler(int sig) {
  std::lock_guard lk(handlerMutex());
  static std::set<int> installed;
  if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (!installed.insert(sig).second) return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

int signalPipe() {
  std::lock_guard lk(handlerMutex());
  return g_signal_pipe[0];
}

}  // namespace

MainLoop::MainLoop() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MainLoop::~MainLoop() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void MainLoop::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void MainLoop::Post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
  }
  wake();
}

void MainLoop::After(base::Duration d, std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    timers_.emplace(base::detail::SaturatingAdd(base::SteadyClock::now(), d), std::move(fn));
  }
  wake();
}

void MainLoop::Quit() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  wake();
}

MainLoop::SignalSource MainLoop::WatchSignal(int sig, std::function<void()> handler) {
  uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    id = next_source_++;
    sources_.emplace(id, Source{sig, std::make_shared<std::function<void()>>(std::move(handler))});
  }
  installHandler(sig);
  // The running loop starts watching the pipe.
  wake();
  return SignalSource(this, id);
}

MainLoop::SignalSource& MainLoop::SignalSource::operator=(SignalSource&& o) noexcept {
  if (this != &o) {
    if (loop_ != nullptr) loop_->removeSource(id_);
    loop_ = std::exchange(o.loop_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

MainLoop::SignalSource::~SignalSource() {
  if (loop_ != nullptr) loop_->removeSource(id_);
}

void MainLoop::removeSource(uint64_t id) {
  std::lock_guard lk(mu_);
  sources_.erase(id);
}

void MainLoop::takeSignals() {
  const int fd = signalPipe();
  unsigned char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      std::vector<std::shared_ptr<std::function<void()>>> handlers;
      {
        std::lock_guard lk(mu_);
        for (const auto& [id, s] : sources_) {
          if (s.sig == buf[i]) handlers.push_back(s.handler);
        }
      }
      for (const auto& h : handlers) (*h)();
    }
  }
}

void MainLoop::Run() {
  for (;;) {
    std::vector<std::function<void()>> due;
    int timeout = -1;
    {
      std::lock_guard lk(mu_);
      if (quit_) {
        quit_ = false;
        return;
      }
      due.swap(jobs_);
      const auto now = base::SteadyClock::now();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      if (!timers_.empty()) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - now);
        timeout = wait.count() > 1'000'000 ? 1'000'000 : static_cast<int>(wait.count());
      }
    }
    if (!due.empty()) {
      for (auto& fn : due) fn();
      continue;
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {signalPipe(), POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    if (::poll(fds, count, timeout) <= 0) continue;
    if (fds[0].revents != 0) {
      uint64_t v = 0;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &v, sizeof v);
    }
    if (count == 2 && fds[1].revents != 0) takeSignals();
  }
}

}  // namespace pelmora::rec
