#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/memory.h"

namespace pelmora::agent {

// Splits an engine's output into lines as the run reads it: reads of 64 KiB, a line keeps its
// line feed, a line has no length limit, and a last line without a line feed is passed on at
// the end. Every line handed on is non-empty; a line is a view into the splitter's buffer,
// valid only during the call, and followed by base::json::kPadding readable bytes, so that a
// parser can read it in place (lineParser::linePadded). Bytes are read straight into the buffer
// (Space, then Commit): a line is not copied on its way to the parser, but for the moves of an
// unfinished line as the buffer grows, and a long line is read into memory in large pages
// (base::PreferLargePages), mapped a MiB ahead at a time (base::MapForWriting).
// A buffer that grew to `shrinkAt` bytes or more goes back to its first size once the line that
// made it grow has been handed on, so one huge line does not keep its size for the rest of the
// engine's life; a smaller one stays, ready for the next long line.
//
// Thread-compatible: one reader at a time.
class LineSplitter {
 public:
  static constexpr size_t kReadSize = 64 << 10;

  explicit LineSplitter(size_t shrinkAt = base::kLargeBuffer) : shrinkAt_(shrinkAt) {}
  ~LineSplitter() { std::free(buf_); }
  LineSplitter(const LineSplitter&) = delete;
  LineSplitter& operator=(const LineSplitter&) = delete;

  // Room for the next read, kReadSize bytes.
  std::span<char> Space();

  // Takes `n` bytes written into Space() and calls fn(std::string_view line) for every line
  // they complete.
  template <class F>
  void Commit(size_t n, F&& fn) {
    end_ += n;
    // The padding behind the last line: allocated, and set so that nothing reads garbage.
    std::memset(buf_ + end_, 0, base::json::kPadding);
    while (scan_ < end_) {
      const char* data = buf_;
      const void* nl = std::memchr(data + scan_, '\n', end_ - scan_);
      if (nl == nullptr) {
        scan_ = end_;
        break;
      }
      const size_t first = begin_;
      const size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
      begin_ = scan_ = stop;
      fn(std::string_view(data + first, stop - first));
    }
    if (begin_ == end_) begin_ = scan_ = end_ = 0;
    if (cap_ >= shrinkAt_ && end_ - begin_ < kReadSize) shrink();
  }

  // Copies `chunk` in, for bytes that arrive in a buffer of their own.
  template <class F>
  void Feed(std::string_view chunk, F&& fn) {
    while (!chunk.empty()) {
      std::span<char> room = Space();
      size_t n = chunk.size() < room.size() ? chunk.size() : room.size();
      std::memcpy(room.data(), chunk.data(), n);
      Commit(n, fn);
      chunk.remove_prefix(n);
    }
  }

  // The end of the stream: passes on a last line that has no line feed.
  template <class F>
  void Finish(F&& fn) {
    if (begin_ < end_) {
      const size_t first = begin_;
      begin_ = scan_ = end_;
      fn(std::string_view(buf_ + first, end_ - first));
    }
    begin_ = scan_ = end_ = 0;
  }

 private:
  // Back to the first size, keeping the start of the next line.
  void shrink();

  const size_t shrinkAt_;
  // cap_ bytes for lines, then base::json::kPadding more; malloc'd (aligned to a large page from
  // kLargeMessage on), freed with free.
  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t mapped_ = 0;  // bytes of the buffer known to be mapped (written or made ready)
  size_t begin_ = 0;   // start of the unfinished line
  size_t scan_ = 0;    // bytes before this hold no line feed after begin_
  size_t end_ = 0;     // end of the bytes read
};

// Reads `fd` to its end through a LineSplitter and calls fn for every line. Fails when a read
// fails ("read: <reason>"); the lines read until then have been handed on.
base::Status ReadLines(int fd, const std::function<void(std::string_view)>& fn);

}  // namespace pelmora::agent
