#pragma once

// Reading a JSON text forward (simdjson's on-demand API), for large texts of which a reader
// wants a few members: an engine's output line that carries a page of text nobody reads. The
// reader walks the members and elements it wants in the order the text holds them, and only
// what it asks for is decoded. Whatever it passes by is skipped on the index simdjson builds of
// the whole text, neither decoded nor copied. Include "internal/base/json.h" rather than this
// file.
//
// What a reader passes by is checked only as far as finding its end takes: its strings closed,
// its brackets in place, the whole text valid UTF-8; the form of its numbers, literals and
// escapes is not looked at. What it asks for is checked as a parsed document checks it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.h"
#include "internal/base/memory.h"

namespace pelmora::base::json {

namespace lazy {
struct State;
struct Access;
}  // namespace lazy

// A string of a text being read, as it stands there between its quotes, escapes and all:
// decoded only when asked, straight into the caller's string. Valid while its reader reads that
// text.
class LazyString {
 public:
  LazyString() = default;
  // Whether the string has no characters ("" in the text: every escape stands for something).
  bool empty() const { return raw_.empty(); }
  // Appends the decoded characters to `out`, an escaped lone UTF-16 surrogate (\ud800) as
  // U+FFFD as Go reads it; false, with `out` as it was, when an escape is broken.
  bool AppendTo(std::string& out) const;

 private:
  friend struct lazy::Access;
  LazyString(std::string_view raw, const lazy::State* state) : raw_(raw), state_(state) {}

  std::string_view raw_;  // between the quotes, followed by readable padding
  const lazy::State* state_ = nullptr;
};

// A value met while a LazyReader reads a text. Values come in the order the text holds them:
// a value is valid during the call that hands it over, until the reader moves past it (to a
// later member or element), and is read one way once (a member's value that has been read as a
// string cannot be walked as an object afterwards). What is not read is skipped.
//
// Each accessor answers nothing (or false) when the value is of another kind. A fault of the
// text itself met on the way (a broken escape in a string read, a container whose members are
// malformed) also makes the whole visit fail with kSyntaxError.
class Lazy {
 public:
  // Whether the value is null (which reads it).
  bool IsNull();
  bool IsString();
  bool IsArray();
  bool IsObject();

  std::optional<bool> Bool();
  // An integer literal within int64; 1.0 and 1e2 are not integers.
  std::optional<int64_t> Int();
  // The decoded text of a string (an escaped lone surrogate as U+FFFD); it lives while the
  // reader reads this text.
  std::optional<std::string_view> String();
  // A string left to be decoded when (and where) it is wanted.
  std::optional<LazyString> Undecoded();
  // The exact text of the value as it stands in the input, passed over without looking inside
  // (see above).
  std::optional<std::string_view> Source();

  // Calls fn(std::string_view name, Lazy& value) for each member in text order, names decoded.
  // False when this is not an object or the text is broken within it; a walk more than 1024
  // containers deep is a fault of the text, as in a parsed document.
  template <class F>
  bool ForEachMember(F&& fn) {
    return VisitMembers(&fn, [](void* f, std::string_view name, Lazy& value) {
      (*static_cast<std::remove_reference_t<F>*>(f))(name, value);
    });
  }
  // Calls fn(Lazy& element) for each element. False when this is not an array or the text is
  // broken within it.
  template <class F>
  bool ForEachElement(F&& fn) {
    return VisitElements(&fn, [](void* f, Lazy& element) {
      (*static_cast<std::remove_reference_t<F>*>(f))(element);
    });
  }

  // Internal: the walks the templates above are made of.
  using MemberFn = void (*)(void* ctx, std::string_view name, Lazy& value);
  using ElementFn = void (*)(void* ctx, Lazy& element);
  bool VisitMembers(void* ctx, MemberFn fn);
  bool VisitElements(void* ctx, ElementFn fn);

 private:
  friend struct lazy::Access;
  explicit Lazy(lazy::State* state) : state_(state) {}

  lazy::State* state_;
  bool root_ = true;    // the document itself, else the value below
  uint32_t depth_ = 1;  // the root's is 1
  alignas(8) unsigned char value_[24];
};

// Reads texts one after another with one simdjson parser, whose buffers it keeps from one text
// to the next, as large as the largest text read, until it is destroyed; after a text of
// `keepBelow` bytes or more they are given back at once. Not thread-safe; one text at a time,
// and no visit inside a visit.
class LazyReader {
 public:
  explicit LazyReader(size_t keepBelow = kKeptBuffer);
  ~LazyReader();
  LazyReader(const LazyReader&) = delete;
  LazyReader& operator=(const LazyReader&) = delete;

  // Calls fn(Lazy& root), which answers a Status, and answers what fn answers; or kSyntaxError
  // when the text is not one JSON value as far as it was read: nothing but white space, a
  // fault met while fn read, or something after a root object or array that fn walked to its
  // end. Invalid UTF-8 is read as U+FFFD, one per byte, in a copy of the text.
  template <class F>
  Status Visit(std::string_view text, F&& fn) {
    return visit(text, false, &fn, [](void* f, Lazy& root) -> Status {
      return (*static_cast<std::remove_reference_t<F>*>(f))(root);
    });
  }
  // The same for a text followed by kPadding (json_value.h) readable bytes, read where it lies:
  // only text whose UTF-8 needs repairing is copied.
  template <class F>
  Status VisitPadded(std::string_view text, F&& fn) {
    return visit(text, true, &fn, [](void* f, Lazy& root) -> Status {
      return (*static_cast<std::remove_reference_t<F>*>(f))(root);
    });
  }

 private:
  Status visit(std::string_view text, bool padded, void* ctx, Status (*fn)(void*, Lazy&));

  const size_t keepBelow_;
  std::unique_ptr<lazy::State> state_;
};

}  // namespace pelmora::base::json
