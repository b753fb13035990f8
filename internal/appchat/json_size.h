#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/json.h"

namespace pelmora::appchat {

// Counts the bytes json::Writer (default options) would write for the same calls, without
// writing them, so a large text can be written into a buffer of exactly its size: growing a
// string doubles it, and the old and new buffers would both be live while it copies.
class SizeCounter {
 public:
  void BeginObject() { open(); }
  void EndObject() { close(); }
  void BeginArray() { open(); }
  void EndArray() { close(); }
  void Key(std::string_view name) {
    before();
    n_ += base::json::StringLength(name) + 1;
    comma_ = false;
  }
  void String(std::string_view s) {
    before();
    n_ += base::json::StringLength(s);
  }
  void Int(int64_t v) {
    before();
    uint64_t u = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
    n_ += v < 0 ? 2 : 1;
    for (; u >= 10; u /= 10) ++n_;
  }
  void Bool(bool v) {
    before();
    n_ += v ? 4 : 5;
  }
  void Null() {
    before();
    n_ += 4;
  }

  size_t size() const { return n_; }

 private:
  void before() {
    if (comma_) ++n_;
    comma_ = true;
  }
  void open() {
    before();
    ++n_;
    comma_ = false;
  }
  void close() {
    ++n_;
    comma_ = true;
  }

  size_t n_ = 0;
  bool comma_ = false;
};

}  // namespace pelmora::appchat
