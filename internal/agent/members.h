#pragma once

// Reading the members of an engine's output line as the line is read (json::Lazy: forward, in
// the order the line holds them), with the record reader's rules (internal/base/json.h): names
// match without regard to ASCII case, an exact name first; of repeated names the last wins,
// whole; null leaves a member as it was; a named member of the wrong type anywhere in the line
// (nested ones included) makes the whole line unreadable. Members no reader names are passed by
// without being decoded, so a page of text nobody reads costs only the pass over it. Texts point
// into the line or into its reader's buffers: valid while the line is read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace pelmora::agent::members {

using base::json::Lazy;
using base::json::LazyString;

// The index of the name `key` matches (exact first, then without ASCII case); N for none.
template <size_t N>
size_t find(const std::array<std::string_view, N>& names, std::string_view key) {
  size_t folded = N;
  for (size_t i = 0; i < N; ++i) {
    if (names[i].size() != key.size()) continue;
    if (names[i] == key) return i;
    if (folded == N && base::text::EqualFoldASCII(names[i], key)) folded = i;
  }
  return folded;
}

// Walks the members of `object` once and calls read(size_t i, Lazy& value) for each member
// named names[i] that is not null (null too when bit i of `any` is set: a member that takes any
// value). `read` answers whether the member has the type it wants, and replaces whatever an
// earlier member of that name gave, so only the last one's type counts. False when `object` is
// not an object, or the last member of some name had the wrong type.
template <size_t N, class F>
bool walk(Lazy& object, const std::array<std::string_view, N>& names, F&& read, unsigned any = 0) {
  std::array<bool, N> typed;
  typed.fill(true);
  const bool isObject = object.ForEachMember([&](std::string_view key, Lazy& v) {
    const size_t i = find(names, key);
    if (i == N || ((any & (1u << i)) == 0 && v.IsNull())) return;
    typed[i] = read(i, v);
  });
  for (bool t : typed) {
    if (!t) return false;
  }
  return isObject;
}

// A text member; anything but a string fails.
inline bool text(Lazy& v, std::string_view& result) {
  std::optional<std::string_view> s = v.String();
  if (!s) return false;
  result = *s;
  return true;
}

// A text member left undecoded until it is wanted (a reply, a failure's text).
inline bool text(Lazy& v, LazyString& result) {
  std::optional<LazyString> s = v.Undecoded();
  if (!s) return false;
  result = *s;
  return true;
}

// A flag member; anything but true or false fails.
inline bool flag(Lazy& v, bool& result) {
  std::optional<bool> b = v.Bool();
  if (!b) return false;
  result = *b;
  return true;
}

// An integer member; anything but an integer within 64 bits (a fraction or an exponent
// included) fails.
inline bool integer(Lazy& v, std::optional<int64_t>& result) {
  std::optional<int64_t> i = v.Int();
  if (!i) return false;
  result = *i;
  return true;
}

// An object member kept as its JSON text, for a reader that looks inside it later; anything but
// an object fails.
inline bool objectText(Lazy& v, std::optional<std::string_view>& result) {
  if (!v.IsObject()) return false;
  result = v.Source();
  return result.has_value();
}

// A list member: element(Lazy&) for each element (null ones included) until one answers false.
// Anything but a list, or an element that answers false, fails.
template <class F>
bool list(Lazy& v, F&& element) {
  bool ok = true;
  const bool isList = v.ForEachElement([&](Lazy& e) {
    if (ok) ok = element(e);
  });
  return isList && ok;
}

}  // namespace pelmora::agent::members
