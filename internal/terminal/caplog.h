#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pelmora::terminal {

// The most bytes a log file holds before its front is cut, and what a cut keeps.
inline constexpr int64_t kLogCap = int64_t{5} << 20;
inline constexpr int64_t kLogKeep = int64_t{4} << 20;
// The most new bytes one read hands out whole; beyond it the head and the tail are joined.
inline constexpr int64_t kReadHead = 8192;
inline constexpr int64_t kReadTail = 16384;

// The bytes without a trailing incomplete UTF-8 character: the length to keep.
size_t completeLen(std::string_view b);

// The head and the tail of an output joined by the marker that counts the bytes between them.
// The head is cut back to a whole character, the tail loses up to three stray continuation
// bytes at its start, and `total` is the length of the whole output.
std::string joinCut(std::string_view head, std::string_view tail, int64_t total);

// 8 characters of [a-z0-9] from a secure random source.
std::string randID();

// A log file that keeps only its last 4 MiB once it passes 5 MiB, read by stream position
// (bytes from the first byte ever written), so a reader can go on where it stopped although
// the front was cut meanwhile.
//
// Thread-safe: Write, readSince and Close exclude each other under the log's lock.
class capLog {
 public:
  // Makes the folder (0700, with parents) and creates or empties `<name>.log` in it (0600).
  static base::Result<std::shared_ptr<capLog>> create(const std::string& dir,
                                                      const std::string& name);
  ~capLog();
  capLog(const capLog&) = delete;
  capLog& operator=(const capLog&) = delete;

  // Appends the bytes. A write or trim failure is kept and ends the logging, never the writer.
  void Write(std::string_view data);

  struct Piece {
    std::string text;
    int64_t next = 0;
    bool cut = false;
  };
  // The bytes from stream position `since` to the end, at most about 24 KiB of them. Unless
  // `final`, an incomplete character at the end is held back for a later read.
  Piece readSince(int64_t since, bool final);

  base::Status Close();
  const std::string& path() const { return path_; }

 private:
  explicit capLog(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::string readAtLocked(int64_t off, int64_t count);
  void trimLocked();

  std::mutex mu_;
  int fd_ = -1;
  const std::string path_;
  int64_t size_ = 0;
  int64_t dropped_ = 0;
  std::optional<base::Error> err_;
  std::string buf_;
};

}  // namespace pelmora::terminal
