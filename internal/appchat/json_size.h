#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/json.h"

// Two ways to put out a written form built from literal JSON text, strings and integers: into a
// string, or only counting the bytes that would be put out (to size a buffer exactly before it
// is filled). The item and chat forms are written once, against either (item_json.h).
namespace pelmora::appchat {

class JsonOut {
 public:
  explicit JsonOut(std::string& out) : out_(out) {}
  // JSON text as it stands: punctuation and member names.
  void lit(std::string_view json) { out_.append(json); }
  // A string value, quoted and escaped as the JSON writer does it.
  void str(std::string_view s) { base::json::AppendString(out_, s); }
  void num(int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
};

class SizeCounter {
 public:
  void lit(std::string_view json) { n_ += json.size(); }
  void str(std::string_view s) { n_ += base::json::StringLength(s); }
  void num(int64_t v) {
    char buf[24];
    n_ += static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
  }
  size_t size() const { return n_; }

 private:
  size_t n_ = 0;
};

}  // namespace pelmora::appchat
