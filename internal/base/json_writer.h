#pragma once

// The streaming JSON writer. Include "internal/base/json.h" rather than this file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmora::base::json {

struct WriterOptions {
  // `<`, `>` and `&` in strings as \u003c, \u003e and \u0026 (the app's messages and files).
  bool escape_html = true;
  // `/` in strings as `\/` (the recording helper's output lines).
  bool escape_slash = false;
};

// Recording helper lines: `\/`, no HTML escapes.
inline constexpr WriterOptions kRecorderOptions{.escape_html = false, .escape_slash = true};

// Appends compact JSON to a string. The writer puts the commas and colons; the caller calls
// Begin/End, Key and the value functions in a valid order (the writer does not check it).
//
// Strings are written as UTF-8 with these escapes: `"` and `\` with a backslash; \n \r \t \b
// \f as such; other characters below U+0020 as \u00XX (lower-case hex); U+2028 and U+2029
// always as \u2028 and \u2029; `<` `>` `&` and `/` as the options say; every byte that is
// not valid UTF-8 as \ufffd, one per byte. Other characters are written as they are.
//
// Numbers: integers in decimal; doubles as the shortest text that reads back as the same
// double, in plain decimal for 1e-6 <= |x| < 1e21 and in exponent form otherwise (1e+21,
// 1.5e-7), with -0 as -0. NaN and infinities have no JSON form and are written as null.
//
// Not thread-safe; one writer per string.
class Writer {
 public:
  explicit Writer(std::string& out, WriterOptions options = {}) : out_(out), options_(options) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name inside an object; the member's value follows.
  void Key(std::string_view name);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  // A float as the shortest text that reads back as the same float (0.1f writes 0.1).
  void Float(float v);
  void Bool(bool v);
  void Null();
  // Already encoded JSON, written as it stands; empty text writes null.
  void Raw(std::string_view json);
  // Byte data as a string of standard (padded) Base64.
  void Bytes(std::string_view data);

  std::string& out() { return out_; }
  const WriterOptions& options() const { return options_; }

 private:
  void BeforeValue() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }

  std::string& out_;
  WriterOptions options_;
  // A value was written at this level, so the next key or value needs a comma.
  bool need_comma_ = false;
};

// The writer's string form of `s`, quotes included.
void AppendString(std::string& out, std::string_view s, const WriterOptions& options = {});
// The number of bytes AppendString appends for `s`, without writing them: for callers that
// size a large buffer exactly before they fill it.
size_t StringLength(std::string_view s, const WriterOptions& options = {});
// The writer's number form of `v` (shortest round trip, Go's float format); "null" for NaN
// and infinities.
void AppendDouble(std::string& out, double v);
void AppendFloat32(std::string& out, float v);

}  // namespace pelmora::base::json
