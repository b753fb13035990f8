#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace pelmora::appchat {

// Room kept on the disk for the end of a run: a file of zeros beside the chat files, given up
// when a save that would keep a finished run's end finds no room, so that end is written even
// on a disk that filled up while the run went on. A disk that is full when the app is stopped
// or killed can take nothing any more, so the room must be taken while there is some.
//
// THREAD SAFETY: none of its own; the chat manager uses it under its lock.
class reserve {
 public:
  // No room is kept while `path` is empty.
  reserve(std::string path, uint64_t size) : path_(std::move(path)), size_(size) {}

  // Whether the room is held now.
  bool held() const { return held_; }

  // Takes the room when it is not held: a regular file at the path that already holds `size`
  // bytes of the disk is kept as it is; anything else is written anew (replaced whole, 0600).
  // Fails when the disk refuses it, or when something that is not a regular file stands there
  // (which is left alone).
  [[nodiscard]] base::Status take();

  // Gives the room back to the disk; false when none was held.
  bool release();

 private:
  std::string path_;
  uint64_t size_;
  bool held_ = false;
};

}  // namespace pelmora::appchat
