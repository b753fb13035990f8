#pragma once

// Parsed JSON: Document and Value, a thin view over simdjson's DOM. Include
// "internal/base/json.h" rather than this file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.h"

namespace simdjson::dom {
class element;
}  // namespace simdjson::dom

namespace pelmora::base::json {

class Writer;

// The text is not JSON (or holds a number simdjson cannot represent, such as 1e400).
inline constexpr ErrorKind kSyntaxError{"json: invalid JSON"};
// The JSON does not fit the record it is decoded into.
inline constexpr ErrorKind kTypeError{"json: wrong type"};

enum class Type { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

// One value of a parsed document. Cheap to copy; valid while its Document (or, inside a
// decoder, the decode call) lives.
//
// Numbers keep simdjson's classes: an integer literal that fits int64 is kInt, one that fits
// only uint64 is kUint, anything with a fraction or an exponent (1.0, 1e2) is kDouble, and so
// is an integer literal beyond 64 bits (the nearest double).
class Value {
 public:
  Type type() const;
  bool IsNull() const { return type() == Type::kNull; }
  bool IsBool() const { return type() == Type::kBool; }
  bool IsNumber() const;
  bool IsString() const { return type() == Type::kString; }
  bool IsArray() const { return type() == Type::kArray; }
  bool IsObject() const { return type() == Type::kObject; }
  // "a string", "an object", "a number", ... for error texts.
  std::string_view TypeName() const;

  // Each accessor answers nothing when the value is of another type.
  std::optional<bool> Bool() const;
  // An integer literal within int64 / uint64; 1.0 and 1e2 are not integers.
  std::optional<int64_t> Int() const;
  std::optional<uint64_t> Uint() const;
  // Any number, as a double.
  std::optional<double> Number() const;
  // The decoded text of a string; it points into the document.
  std::optional<std::string_view> String() const;
  // The text of a string, or empty text for any other value.
  std::string_view StringOrEmpty() const { return String().value_or(std::string_view()); }

  // The member of an object named `name`, matched as records match them: an exact match wins
  // over one that differs in ASCII case only; of several equal names the last wins. Answers
  // nothing when absent or when this is not an object.
  std::optional<Value> Member(std::string_view name) const;
  // Members of an object, elements of an array; 0 for other values.
  size_t Size() const;

  // Calls fn(std::string_view name, const Value& value) for each member in document order.
  // Does nothing when this is not an object.
  template <class F>
  void ForEachMember(F&& fn) const {
    VisitMembers(&fn, false, [](void* f, std::string_view k, const Value& v) {
      (*static_cast<std::remove_reference_t<F>*>(f))(k, v);
    });
  }
  // Calls fn(size_t index, const Value& value) for each element. Does nothing when this is
  // not an array.
  template <class F>
  void ForEachElement(F&& fn) const {
    VisitElements(&fn, false, [](void* f, size_t i, const Value& v) {
      (*static_cast<std::remove_reference_t<F>*>(f))(i, v);
    });
  }

  // The JSON text of this value: exactly as it stood in the input when known (a document's
  // root, and members reached by record decoding for Raw fields), otherwise written anew in
  // compact form by the writer's rules.
  std::string Text() const;
  // True when Text() is the exact input text.
  bool HasSourceText() const { return source_.data() != nullptr; }
  // Writes the value anew through `w`, as the writer writes, even when the input text is
  // known: compact, strings escaped by the writer's rules (invalid UTF-8 was already read as
  // U+FFFD), numbers in its forms. For text from elsewhere that must go out in our form.
  void WriteTo(Writer& w) const;

  // The simdjson element, for code that includes <simdjson.h> and needs more than the above.
  simdjson::dom::element Dom() const;

  // Internal: visiting with `want_source` hands children their exact input text when this
  // value has its own (record decoding of Raw members uses it).
  using MemberFn = void (*)(void* ctx, std::string_view name, const Value& value);
  using ElementFn = void (*)(void* ctx, size_t index, const Value& value);
  void VisitMembers(void* ctx, bool want_source, MemberFn fn) const;
  void VisitElements(void* ctx, bool want_source, ElementFn fn) const;

  // Internal: made by Document and by the visits.
  Value(const simdjson::dom::element& element, std::string_view source);

 private:
  alignas(8) unsigned char element_[16];
  std::string_view source_;  // data() == nullptr: unknown
};

// A parsed JSON text. The input is copied once (simdjson needs padding behind it); invalid
// UTF-8 is replaced by U+FFFD, one per byte, in that copy, and so are escaped lone UTF-16
// surrogates (\ud800), as Go reads them. Integer literals beyond 64 bits read as doubles and
// keep their digits in the source text. Move-only; thread-compatible.
class Document {
 public:
  static Result<Document> Parse(std::string_view text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value Root() const;

 private:
  struct State;
  explicit Document(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Readable bytes a parser may look at past the end of a text it reads in place (their values
// do not matter). A buffer that keeps this many bytes allocated behind every text it hands out
// (an engine output line) lets the text be read without a padded copy (LazyReader::VisitPadded).
inline constexpr size_t kPadding = 64;

namespace detail {
// Parses `text` with this thread's reusable parser (or a fresh one when the thread is already
// inside a parse) and calls fn(ctx, root). The parser keeps at most a few MiB after a large
// document. Safe to call from many threads at once.
Status ParseAndVisit(std::string_view text, void* ctx, Status (*fn)(void*, const Value&));
}  // namespace detail

}  // namespace pelmora::base::json
