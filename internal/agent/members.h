#pragma once

// Reading the members of an engine's output line straight from the parsed document, as the
// record reader would (internal/base/json.h): names match without regard to ASCII case, an
// exact name first; of repeated names the last wins; null leaves a member as it was; a member of
// the wrong type makes the whole line unreadable. Nothing is copied: texts point into the
// document.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace pelmora::agent::members {

using base::json::Value;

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

// Fills found[i] with the member named names[i] (see above). A member whose bit is set in
// `any` takes any value, null included (a raw member); the others ignore null.
template <size_t N>
void pick(const Value& object, const std::array<std::string_view, N>& names,
          std::array<std::optional<Value>, N>& found, unsigned any = 0) {
  struct Ctx {
    const std::array<std::string_view, N>* names;
    std::array<std::optional<Value>, N>* found;
    unsigned any;
  } ctx{&names, &found, any};
  object.VisitMembers(&ctx, false, [](void* p, std::string_view key, const Value& v) {
    auto& c = *static_cast<Ctx*>(p);
    size_t i = find(*c.names, key);
    if (i == N) return;
    if (v.IsNull() && (c.any & (1u << i)) == 0) return;
    (*c.found)[i] = v;
  });
}

// A text member: absent is empty; anything but a string fails.
inline bool text(const std::optional<Value>& v, std::string_view& result) {
  if (!v) return true;
  std::optional<std::string_view> s = v->String();
  if (!s) return false;
  result = *s;
  return true;
}

// A flag member: absent is false; anything but true or false fails.
inline bool flag(const std::optional<Value>& v, bool& result) {
  if (!v) return true;
  std::optional<bool> b = v->Bool();
  if (!b) return false;
  result = *b;
  return true;
}

// An optional integer member: absent stays absent; anything but an integer within 64 bits (a
// fraction or an exponent included) fails.
inline bool integer(const std::optional<Value>& v, std::optional<int64_t>& result) {
  if (!v) return true;
  std::optional<int64_t> i = v->Int();
  if (!i) return false;
  result = *i;
  return true;
}

// An object member: absent stays absent; anything but an object fails.
inline bool object(const std::optional<Value>& v) { return !v || v->IsObject(); }

// Picks the members of `parent` when it is present (it must be an object already).
template <size_t N>
std::array<std::optional<Value>, N> of(const std::optional<Value>& parent,
                                       const std::array<std::string_view, N>& names,
                                       unsigned any = 0) {
  std::array<std::optional<Value>, N> found;
  if (parent) pick(*parent, names, found, any);
  return found;
}

}  // namespace pelmora::agent::members
