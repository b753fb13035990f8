#include "internal/agent/lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace pelmora::agent {

std::span<char> LineSplitter::Space() {
  if (cap_ - end_ < kReadSize) {
    // Move the unfinished line to the front, then grow when that leaves too little room.
    size_t used = end_ - begin_;
    if (begin_ > 0 && used > 0) std::memmove(buf_, buf_ + begin_, used);
    scan_ -= begin_;
    end_ = used;
    begin_ = 0;
    if (cap_ - used < kReadSize) {
      // A long line: grow by doubling, so a line of n bytes costs O(n) moving in all.
      size_t cap = cap_ == 0 ? 2 * kReadSize : cap_;
      while (cap - used < kReadSize) cap *= 2;
      if (cap < base::kLargeMessage) {
        void* grown = std::realloc(buf_, cap + base::json::kPadding);
        if (grown == nullptr) throw std::bad_alloc();
        buf_ = static_cast<char*>(grown);
      } else {
        // Fresh memory in large pages, from its first byte, before the line is moved into it.
        // (realloc could move the pages instead, but not once some of them have been marked.)
        void* fresh = nullptr;
        if (posix_memalign(&fresh, base::kLargePage, cap + base::json::kPadding) != 0) {
          throw std::bad_alloc();
        }
        char* large = static_cast<char*>(fresh);
        base::PreferLargePages(large, cap + base::json::kPadding);
        base::MapForWriting(large, used);
        std::memcpy(large, buf_, used);
        std::free(buf_);
        buf_ = large;
      }
      cap_ = cap;
      mapped_ = end_;  // what the buffer holds; the rest may be new
    }
  }
  // A long line is read into memory mapped ahead of it, a MiB at a time.
  if (cap_ >= base::kLargeMessage && end_ + kReadSize > mapped_) {
    const size_t ahead = std::min(cap_ + base::json::kPadding, end_ + base::kLargeMessage);
    base::MapForWriting(buf_ + mapped_, ahead - mapped_);
    mapped_ = ahead;
  }
  return {buf_ + end_, kReadSize};
}

void LineSplitter::shrink() {
  size_t used = end_ - begin_;
  size_t cap = 2 * kReadSize;
  char* small = static_cast<char*>(std::malloc(cap + base::json::kPadding));
  if (small == nullptr) return;  // keeps the large one
  std::memcpy(small, buf_ + begin_, used);
  std::memset(small + used, 0, base::json::kPadding);
  std::free(buf_);
  buf_ = small;
  cap_ = cap;
  mapped_ = 0;
  scan_ -= begin_;
  end_ = used;
  begin_ = 0;
  base::ReleaseFreedMemory();
}

base::Status ReadLines(int fd, const std::function<void(std::string_view)>& fn) {
  LineSplitter lines;
  for (;;) {
    std::span<char> room = lines.Space();
    ssize_t n = ::read(fd, room.data(), room.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    lines.Commit(static_cast<size_t>(n), fn);
  }
  lines.Finish(fn);
  return {};
}

}  // namespace pelmora::agent
