#pragma once

// The helper's output: one compact JSON object per line on standard output, keys in ascending
// order, a backslash before every `/`, nothing on standard error.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora::rec {

// A value of an output line: boolean, integer, number, text, list or object.
class Json {
 public:
  using List = std::vector<Json>;
  // Keys come out in ascending byte order, the order the map keeps.
  using Object = std::map<std::string, Json, std::less<>>;
  enum class Kind { kBool, kInt, kNumber, kText, kList, kObject };

  // Values convert implicitly, so an object reads as a literal: {{"event", "stop"}, {"t", t}}.
  Json(bool v) : kind_(Kind::kBool), int_(v ? 1 : 0) {}
  Json(int v) : kind_(Kind::kInt), int_(v) {}
  Json(long v) : kind_(Kind::kInt), int_(v) {}
  Json(long long v) : kind_(Kind::kInt), int_(v) {}
  Json(double v) : kind_(Kind::kNumber), number_(v) {}
  Json(std::string v) : kind_(Kind::kText), text_(std::move(v)) {}
  Json(std::string_view v) : kind_(Kind::kText), text_(v) {}
  Json(const char* v) : kind_(Kind::kText), text_(v) {}
  Json(List v) : kind_(Kind::kList), list_(std::move(v)) {}
  Json(Object v) : kind_(Kind::kObject), object_(std::move(v)) {}

  Kind kind() const { return kind_; }
  bool boolean() const { return int_ != 0; }
  int64_t integer() const { return int_; }
  double number() const { return number_; }
  const std::string& text() const { return text_; }
  const List& list() const { return list_; }
  const Object& object() const { return object_; }
  bool operator==(const Json&) const = default;

 private:
  Kind kind_;
  int64_t int_ = 0;
  double number_ = 0;
  std::string text_;
  List list_;
  Object object_;
};

// The object as one output line, without the line break; nullopt when it has no JSON form
// (a number that is not finite), in which case nothing is printed.
std::optional<std::string> EncodeLine(const Json::Object& object);

// Prints the object as one line, in one write, so lines from several threads never mix. A line
// that cannot be encoded or written is left out and the caller goes on.
void emit(const Json::Object& object);

// Prints an error line (`event` "error", `error` the code, over any extra keys of the same
// names) and ends the process with the exit code. Callable from any thread: the process ends
// at once, without running destructors of other threads' objects.
[[noreturn]] void die(int code, std::string_view error, Json::Object extra = {});

// Wall-clock milliseconds since 1970, truncated toward zero.
int64_t nowMs();

}  // namespace pelmora::rec
