#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/base/memory.h"
#include "internal/proc/child_impl.h"
#include "internal/proc/proc.h"

namespace pelmora::proc {

namespace {

constexpr size_t kChunk = 64 << 10;
constexpr size_t kDefaultMaxLine = 64 << 10;

// Hands every chunk read to the caller as it is.
class ChunkSink {
 public:
  explicit ChunkSink(const std::function<void(std::string_view)>& fn)
      : fn_(fn), buf_(new char[kChunk]) {}
  std::pair<char*, size_t> Space() { return {buf_.get(), kChunk}; }
  bool Consume(size_t n) {
    fn_(std::string_view(buf_.get(), n));
    return true;
  }
  void Eof() {}

 private:
  const std::function<void(std::string_view)>& fn_;
  std::unique_ptr<char[]> buf_;
};

// Hands every chunk to the caller, taking no more than `left` bytes from the pipe in all.
class LimitSink {
 public:
  LimitSink(const std::function<void(std::string_view)>& fn, size_t max)
      : fn_(fn), left_(max), buf_(new char[kChunk]) {}
  std::pair<char*, size_t> Space() { return {buf_.get(), std::min(kChunk, left_)}; }
  bool Consume(size_t n) {
    left_ -= n;
    fn_(std::string_view(buf_.get(), n));
    return true;
  }
  void Eof() {}
  bool Full() const { return left_ == 0; }

 private:
  const std::function<void(std::string_view)>& fn_;
  size_t left_;
  std::unique_ptr<char[]> buf_;
};

// Splits what is read into lines in place: each line is delivered as a view into the buffer,
// and every byte is looked at once, so long lines cost no more than short ones. The buffer grows
// to the longest line; once a line of many MiB has been delivered it shrinks back, so one huge
// answer does not keep its size for the rest of the child's life.
class LineSink {
 public:
  LineSink(const std::function<void(std::string_view)>& fn, size_t max_line)
      : fn_(fn), max_(std::min(max_line, SIZE_MAX / 4)) {
    buf_.resize(std::min(kChunk, max_ + 2));
  }

  std::pair<char*, size_t> Space() {
    if (end_ == buf_.size()) {
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      } else {
        // A line plus its carriage return and line feed must fit.
        buf_.resize(std::min(std::max(buf_.size() * 2, kChunk), max_ + 2));
      }
    }
    return {buf_.data() + end_, buf_.size() - end_};
  }

  // False when a line is too long.
  bool Consume(size_t n) {
    size_t scan = end_;
    end_ += n;
    while (scan < end_) {
      auto* nl = static_cast<char*>(std::memchr(buf_.data() + scan, '\n', end_ - scan));
      if (!nl) break;
      size_t stop = static_cast<size_t>(nl - buf_.data());
      if (!Deliver(stop)) return false;
      start_ = scan = stop + 1;
    }
    if (start_ == end_) start_ = end_ = 0;
    if (buf_.size() >= base::kLargeBuffer && end_ - start_ < kChunk) shrink();
    // An unfinished line may still lose a carriage return before its line feed.
    return end_ - start_ <= max_ + 1;
  }

  void Eof() {
    if (end_ > start_) Deliver(end_);
  }

 private:
  // Back to the first size, keeping the start of the next line.
  void shrink() {
    std::vector<char> small(std::min(kChunk, max_ + 2));
    std::memcpy(small.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    buf_.swap(small);
    small = {};
    base::ReleaseFreedMemory();
  }

  bool Deliver(size_t stop) {
    size_t len = stop - start_;
    if (len > 0 && buf_[stop - 1] == '\r') --len;
    if (len > max_) return false;
    fn_(std::string_view(buf_.data() + start_, len));
    return true;
  }

  const std::function<void(std::string_view)>& fn_;
  size_t max_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Reads one pipe into the sink until its end, a stop, the context's end, or the drain period
// after the child's end.
template <class Sink>
ReadEnd ReadPipe(Child::Impl& im, int fd, const base::Context& ctx, Sink& sink) {
  if (fd < 0) return ReadEnd::kEof;
  int err = 0;
  auto slot = im.AddRead(&err);
  if (!slot) return err ? ReadEnd::kError : ReadEnd::kStopped;
  auto wake = ctx.AfterFunc([slot] { slot->Wake(); });
  struct Cleanup {
    Child::Impl& im;
    std::shared_ptr<WakeSlot>& slot;
    base::AfterFuncHandle& wake;
    ~Cleanup() {
      wake.Stop();
      im.RemoveRead(slot);
    }
  } cleanup{im, slot, wake};

  const int wake_fd = slot->fd.Get();
  std::optional<base::TimePoint> drain_until;
  for (;;) {
    if (ctx.Done()) return ReadEnd::kCancelled;
    if constexpr (requires { sink.Full(); }) {
      if (sink.Full()) return ReadEnd::kLimit;
    }
    pollfd fds[3] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {-1, 0, 0}};
    nfds_t n = 2;
    if (!drain_until && im.pidfd.Valid()) fds[n++] = {im.pidfd.Get(), POLLIN, 0};
    std::optional<base::TimePoint> until = drain_until;
    if (!drain_until && !im.pidfd.Valid()) until = base::SteadyClock::now() + kPollInterval;
    if (internal::PollUntil(fds, n, until) < 0) return ReadEnd::kError;

    if (fds[1].revents) {
      std::lock_guard lk(im.rd_mu);
      if (im.reading_stopped) return ReadEnd::kStopped;
      // Otherwise the context ended: seen at the top of the loop.
    }
    if (fds[0].revents) {
      auto [space, size] = sink.Space();
      ssize_t got = read(fd, space, size);
      if (got > 0) {
        if (!sink.Consume(static_cast<size_t>(got))) return ReadEnd::kLineTooLong;
      } else if (got == 0) {
        sink.Eof();
        return ReadEnd::kEof;
      } else if (errno != EAGAIN && errno != EINTR) {
        return ReadEnd::kError;
      }
    }
    auto now = base::SteadyClock::now();
    if (!drain_until && ((n == 3 && fds[2].revents) || (!im.pidfd.Valid() && im.EndedNoReap()))) {
      drain_until = internal::After(im.drain);
      // Reaping kills what the child left in its group, which may be what holds the pipe.
      if (im.kill_group_on_exit) im.TryReap();
    }
    if (drain_until && now >= *drain_until) return ReadEnd::kHeldOpen;
  }
}

}  // namespace

std::shared_ptr<WakeSlot> Child::Impl::AddRead(int* err) {
  auto slot = std::make_shared<WakeSlot>();
  slot->fd = internal::MakeEventFd(err);
  if (!slot->fd.Valid()) return nullptr;
  std::lock_guard lk(rd_mu);
  if (reading_stopped) return nullptr;
  reads.push_back(slot);
  return slot;
}

void Child::Impl::RemoveRead(const std::shared_ptr<WakeSlot>& slot) {
  {
    std::lock_guard lk(rd_mu);
    std::erase(reads, slot);
  }
  // A context callback that fires from now on finds no descriptor to wake.
  std::lock_guard lk(slot->mu);
  slot->fd.Reset();
}

ReadEnd Child::ReadStdout(const base::Context& ctx,
                          const std::function<void(std::string_view)>& fn) {
  ChunkSink sink(fn);
  return ReadPipe(*impl_, impl_->out.Get(), ctx, sink);
}

ReadEnd Child::ReadStderr(const base::Context& ctx,
                          const std::function<void(std::string_view)>& fn) {
  ChunkSink sink(fn);
  return ReadPipe(*impl_, impl_->err.Get(), ctx, sink);
}

ReadEnd Child::ReadStdoutUpTo(const base::Context& ctx, size_t max,
                              const std::function<void(std::string_view)>& fn) {
  LimitSink sink(fn, max);
  return ReadPipe(*impl_, impl_->out.Get(), ctx, sink);
}

ReadEnd Child::ReadLines(const base::Context& ctx, size_t max_line,
                         const std::function<void(std::string_view)>& fn) {
  LineSink sink(fn, max_line > 0 ? max_line : kDefaultMaxLine);
  return ReadPipe(*impl_, impl_->out.Get(), ctx, sink);
}

void Child::StopReading() {
  std::lock_guard lk(impl_->rd_mu);
  impl_->reading_stopped = true;
  for (const auto& slot : impl_->reads) slot->Wake();
}

}  // namespace pelmora::proc
