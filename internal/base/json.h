#pragma once

// JSON for the app: a streaming writer, records that declare their members once, and a reader
// on simdjson's DOM.
//
// WRITING
//   std::string out;
//   json::Writer w(out);                  // or Writer(out, json::kRecorderOptions)
//   w.BeginObject(); w.Key("t"); w.String("ping"); w.EndObject();
//   std::string text = json::Encode(record);
// The writer's escapes and number forms are described in json_writer.h.
//
// RECORDS
//   struct Msg {
//     std::string t;
//     std::string user_email;
//     std::vector<Row> rows;
//     std::optional<bool> ok;
//     static constexpr auto kJsonFields = std::make_tuple(
//         json::F("t", &Msg::t),
//         json::F("userEmail", &Msg::user_email, json::kOmitEmpty),
//         json::F("rows", &Msg::rows, json::kEmptyAsList),
//         json::F("ok", &Msg::ok));
//   };
//   std::string text = json::Encode(msg);
//   base::Result<Msg> m = json::Decode<Msg>(text);
//   base::Status s = json::DecodeInto(text, msg);      // decodes over the existing values
//   base::Status s = json::DecodeValue(value, msg);    // from a parsed json::Value
//   base::Status s = json::Visit(text, [&](const json::Value& root) -> base::Status {...});
//
// Member types: std::string, bool, every integer type, double and float, std::vector<T>,
// std::map<std::string, T>, std::optional<T>, records, json::Raw, json::Bytes, and any type
// with a json::Codec<T> specialisation (below).
//
// Writing a record: members in declaration order. A member flagged kOmitEmpty is left out
// when it is false, zero, an empty string, list, map, Raw or Bytes, or an absent optional
// (a present optional is always written, even when it holds false; a record is never empty).
// An empty list or map is written as null unless flagged kEmptyAsList ([] and {}); the flag
// also holds for a list or map inside a std::optional, so an absent optional list writes null
// and a present empty one []. Map keys come out in ascending byte order. An absent optional
// writes null. Empty Raw and Bytes write null. Bytes are standard Base64 text. Raw text is
// written unchecked, as it stands. NaN and infinities write null.
//
// Reading a record (and the rules of Value::Member):
//  - member names match without regard to ASCII case; an exact match wins over a folded one;
//  - members the record does not name are ignored;
//  - null leaves the member as it was (also an optional, list or map); only Raw takes null
//    as its text "null";
//  - a wrong type is an error (kTypeError): a string for a number, a fraction or exponent
//    (1.5, 1e2) or an out-of-range number for an integer, a non-Base64 string for Bytes;
//    decoding goes on with the other members and the first error is returned, its text
//    naming the member path and what was expected, e.g.
//    `json: rows[2].online: expected a boolean, got a string`;
//  - of duplicate members the last wins;
//  - a list replaces the old content; a map keeps its old keys and sets those read;
//    an optional is made present and read into; a record is read member by member into the
//    existing value;
//  - the whole text must be one JSON value (kSyntaxError otherwise). Invalid UTF-8 is read
//    as U+FFFD per byte, and escaped lone surrogates (\ud800) as U+FFFD, as Go reads them.
//    An integer literal beyond 64 bits reads as the nearest double (the writer writes such
//    doubles in plain decimal), so an integer member refuses it as out of range; numbers
//    beyond double's range and nesting deeper than 1024 levels make the text invalid;
//  - Raw takes the exact input text when decoding from text or from a Document's root (an
//    integer beyond 64 bits keeps its digits); from a Value reached through Value::Member it
//    is that value written anew, compactly (such an integer in the double's form).
//
// Decoding parses once into a reused per-thread simdjson parser (one padded copy of the
// input) and materialises only the members a record names. It is safe to call from any
// number of threads. A Document (json_value.h) keeps its own parser for code that must look
// at a message before choosing its type. For large texts of which a reader wants a few members,
// a json::LazyReader (json_lazy.h) reads forward and decodes only what it is asked for.
//
// CUSTOM TYPES
//   template <> struct json::Codec<MyType> {
//     static void Write(json::Writer& w, const MyType& v);
//     static base::Status Read(const json::Value& v, MyType& out);  // v is never null
//     static bool IsEmpty(const MyType& v);                 // optional, for kOmitEmpty
//     static constexpr bool kNeedsSourceText = true;        // optional: v.Text() exact
//   };
// A Codec specialisation takes precedence over the built-in handling of a type.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_lazy.h"
#include "internal/base/json_value.h"
#include "internal/base/json_writer.h"

namespace pelmora::base::json {

// --- declaring record members ---------------------------------------------------------------

enum FieldFlags : unsigned {
  // Leave the member out when it is empty (see above).
  kOmitEmpty = 1u << 0,
  // Write an empty list or map as [] or {} instead of null.
  kEmptyAsList = 1u << 1,
};

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr Field<C, M> F(std::string_view name, M C::*member, unsigned flags = 0) {
  return Field<C, M>{name, member, flags};
}

// The JSON text of a value carried through unchanged: reading takes the member's text as it
// stood in the input (null included), writing emits it as it is.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

// Byte data, standard Base64 text on the wire.
struct Bytes {
  std::string data;
  bool empty() const { return data.empty(); }
  bool operator==(const Bytes&) const = default;
};

// The extension point for other types (see above).
template <class T>
struct Codec;

// --- implementation ---------------------------------------------------------------------------

namespace detail {

template <class T>
concept CustomCodec = requires(Writer& w, const T& v, const Value& jv, T& out) {
  Codec<T>::Write(w, v);
  { Codec<T>::Read(jv, out) } -> std::same_as<Status>;
};

template <class T>
concept Record = requires {
  std::tuple_size<std::remove_cvref_t<decltype(T::kJsonFields)>>::value;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class F>
struct FieldType;
template <class C, class M>
struct FieldType<Field<C, M>> {
  using type = M;
};

template <class T>
constexpr auto& FieldsOf() {
  return T::kJsonFields;
}
template <class T>
inline constexpr size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(T::kJsonFields)>>;

// Whether reading T may use a member's exact input text (Raw somewhere inside). Bounded in
// depth so that records containing lists of themselves still compile.
template <class T, int Depth = 0>
constexpr bool NeedsSource() {
  if constexpr (Depth > 8) {
    return false;
  } else if constexpr (CustomCodec<T>) {
    if constexpr (requires { Codec<T>::kNeedsSourceText; }) {
      return Codec<T>::kNeedsSourceText;
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<T, Raw>) {
    return true;
  } else if constexpr (Record<T>) {
    return []<size_t... I>(std::index_sequence<I...>) {
      using Tuple = std::remove_cvref_t<decltype(T::kJsonFields)>;
      return (NeedsSource<typename FieldType<std::tuple_element_t<I, Tuple>>::type, Depth + 1>() ||
              ... || false);
    }
    (std::make_index_sequence<kFieldCount<T>>());
  } else if constexpr (IsVector<T>::value || IsOptional<T>::value) {
    return NeedsSource<typename T::value_type, Depth + 1>();
  } else if constexpr (IsMap<T>::value) {
    return NeedsSource<typename T::mapped_type, Depth + 1>();
  } else {
    return false;
  }
}

// Collects the first decode error with the path of the member it happened at.
class DecodeState {
 public:
  void Push(std::string_view key) { path_.push_back({key, kKey}); }
  void Push(size_t index) { path_.push_back({{}, index}); }
  void Pop() { path_.pop_back(); }
  bool failed() const { return error_.has_value(); }
  // Records `message` (what was expected, what came) at the current path, unless an earlier
  // error was recorded.
  void Fail(std::string_view message);
  void Expected(std::string_view what, const Value& got);
  Status Result() &&;

 private:
  static constexpr size_t kKey = static_cast<size_t>(-1);
  struct Segment {
    std::string_view key;
    size_t index;
  };
  std::vector<Segment> path_;
  std::optional<Error> error_;
};

// The index of the field named `key` in names[0..n): exact first, then ASCII-folded; -1.
int FindField(const std::string_view* names, size_t n, std::string_view key);

void ReadBytes(const Value& v, Bytes& out, DecodeState& st);
void ReadString(const Value& v, std::string& out, DecodeState& st);
void ReadBool(const Value& v, bool& out, DecodeState& st);
void ReadDouble(const Value& v, double& out, DecodeState& st);
// Reads an integer into [min, max]; answers false after recording an error.
bool ReadInt64(const Value& v, int64_t min, int64_t max, int64_t& out, DecodeState& st);
bool ReadUint64(const Value& v, uint64_t max, uint64_t& out, DecodeState& st);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (CustomCodec<T>) {
    if constexpr (requires {
                    { Codec<T>::IsEmpty(v) } -> std::convertible_to<bool>;
                  }) {
      return Codec<T>::IsEmpty(v);
    } else {
      return false;
    }
  } else if constexpr (Record<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

template <class T>
void WriteValue(Writer& w, const T& v);

// A value as a record member: the list and map flag applies through optionals.
template <class T>
void WriteMember(Writer& w, const T& v, unsigned flags) {
  if constexpr (IsOptional<T>::value && !CustomCodec<T>) {
    if (!v) {
      w.Null();
    } else {
      WriteMember(w, *v, flags);
    }
  } else if constexpr ((IsVector<T>::value || IsMap<T>::value) && !CustomCodec<T>) {
    if (v.empty() && (flags & kEmptyAsList)) {
      w.Raw(IsVector<T>::value ? "[]" : "{}");
    } else {
      WriteValue(w, v);
    }
  } else {
    WriteValue(w, v);
  }
}

template <class T>
void WriteRecord(Writer& w, const T& v) {
  w.BeginObject();
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& member = v.*(field.member);
              if ((field.flags & kOmitEmpty) && IsEmpty(member)) return;
              w.Key(field.name);
              WriteMember(w, member, field.flags);
            }(),
            ...);
      },
      FieldsOf<T>());
  w.EndObject();
}

template <class T>
void WriteValue(Writer& w, const T& v) {
  if constexpr (CustomCodec<T>) {
    Codec<T>::Write(w, v);
  } else if constexpr (Record<T>) {
    WriteRecord(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    w.Raw(v.text);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (v.data.empty()) {
      w.Null();
    } else {
      w.Bytes(v.data);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      WriteValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const typename T::value_type& e : v) WriteValue(w, e);
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) {
      w.Null();
      return;
    }
    w.BeginObject();
    for (const auto& [key, value] : v) {
      w.Key(key);
      WriteValue(w, value);
    }
    w.EndObject();
  } else {
    static_assert(kAlwaysFalse<T>, "this type has no JSON form: declare kJsonFields or a Codec");
  }
}

template <class T>
void ReadValue(const Value& v, T& out, DecodeState& st);

// Reads a member's value into `out`: null leaves it (Raw takes it).
template <class T>
void ReadMember(const Value& v, T& out, DecodeState& st) {
  if constexpr (!std::is_same_v<T, Raw>) {
    if (v.IsNull()) return;
  }
  ReadValue(v, out, st);
}

template <class T>
void ReadRecord(const Value& v, T& out, DecodeState& st) {
  if (!v.IsObject()) {
    st.Expected("an object", v);
    return;
  }
  static constexpr auto kNames = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(FieldsOf<T>()).name...};
  }
  (std::make_index_sequence<kFieldCount<T>>());
  struct Ctx {
    T* out;
    DecodeState* st;
  } ctx{&out, &st};
  v.VisitMembers(&ctx, NeedsSource<T>(), [](void* p, std::string_view key, const Value& mv) {
    auto& c = *static_cast<Ctx*>(p);
    int index = FindField(kNames.data(), kNames.size(), key);
    if (index < 0) return;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if (index != static_cast<int>(I)) return;
            const auto& field = std::get<I>(FieldsOf<T>());
            c.st->Push(field.name);
            ReadMember(mv, c.out->*(field.member), *c.st);
            c.st->Pop();
          }(),
          ...);
    }
    (std::make_index_sequence<kFieldCount<T>>());
  });
}

template <class T>
void ReadValue(const Value& v, T& out, DecodeState& st) {
  if constexpr (CustomCodec<T>) {
    Status s = Codec<T>::Read(v, out);
    if (!s) st.Fail(s.error().Text());
  } else if constexpr (Record<T>) {
    ReadRecord(v, out, st);
  } else if constexpr (std::is_same_v<T, std::string>) {
    ReadString(v, out, st);
  } else if constexpr (std::is_same_v<T, bool>) {
    ReadBool(v, out, st);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t x;
    if (ReadInt64(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x, st)) {
      out = static_cast<T>(x);
    }
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t x;
    if (ReadUint64(v, std::numeric_limits<T>::max(), x, st)) out = static_cast<T>(x);
  } else if constexpr (std::is_floating_point_v<T>) {
    double x = 0;
    ReadDouble(v, x, st);
    if (st.failed()) return;
    if (std::fabs(x) > std::numeric_limits<T>::max()) {
      st.Fail("number out of range");
    } else {
      out = static_cast<T>(x);
    }
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.text = v.Text();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    ReadBytes(v, out, st);
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    ReadValue(v, *out, st);
  } else if constexpr (IsVector<T>::value) {
    if (!v.IsArray()) {
      st.Expected("an array", v);
      return;
    }
    out.clear();
    out.reserve(v.Size());
    struct Ctx {
      T* out;
      DecodeState* st;
    } ctx{&out, &st};
    v.VisitElements(&ctx, NeedsSource<T>(), [](void* p, size_t i, const Value& ev) {
      auto& c = *static_cast<Ctx*>(p);
      typename T::value_type e{};
      c.st->Push(i);
      ReadMember(ev, e, *c.st);
      c.st->Pop();
      c.out->push_back(std::move(e));
    });
  } else if constexpr (IsMap<T>::value) {
    if (!v.IsObject()) {
      st.Expected("an object", v);
      return;
    }
    struct Ctx {
      T* out;
      DecodeState* st;
    } ctx{&out, &st};
    v.VisitMembers(&ctx, NeedsSource<T>(), [](void* p, std::string_view key, const Value& ev) {
      auto& c = *static_cast<Ctx*>(p);
      typename T::mapped_type e{};
      c.st->Push(key);
      ReadMember(ev, e, *c.st);
      c.st->Pop();
      c.out->insert_or_assign(std::string(key), std::move(e));
    });
  } else {
    static_assert(kAlwaysFalse<T>, "this type has no JSON form: declare kJsonFields or a Codec");
  }
}

}  // namespace detail

// --- the entry points -------------------------------------------------------------------------

// Writes any supported value (a record, a list, a string, ...) as the next value of `w`.
template <class T>
void Write(Writer& w, const T& value) {
  detail::WriteValue(w, value);
}

// The compact JSON text of `value`.
template <class T>
std::string Encode(const T& value, WriterOptions options = {}) {
  std::string out;
  Writer w(out, options);
  detail::WriteValue(w, value);
  return out;
}

// Reads a parsed value into `out` over its existing contents (see the reading rules above).
template <class T>
Status DecodeValue(const Value& value, T& out) {
  detail::DecodeState st;
  detail::ReadMember(value, out, st);
  return std::move(st).Result();
}

// Parses `text` and reads it into `out` over its existing contents.
template <class T>
Status DecodeInto(std::string_view text, T& out) {
  return detail::ParseAndVisit(text, &out, [](void* p, const Value& root) -> Status {
    return DecodeValue(root, *static_cast<T*>(p));
  });
}

// Parses `text` into a new T.
template <class T>
Result<T> Decode(std::string_view text) {
  T out{};
  if (Status s = DecodeInto(text, out); !s) return std::unexpected(std::move(s).error());
  return out;
}

// Parses `text` with this thread's reusable parser and calls fn(root), where fn takes a
// `const Value&` and answers a Status, for readers that pick a few members straight from the
// parsed document instead of decoding a record (engine output lines). The values and the texts
// they point to live only while fn runs. Fails with kSyntaxError, without calling fn, when
// `text` is not one JSON value; otherwise answers what fn answers.
template <class F>
Status Visit(std::string_view text, F&& fn) {
  return detail::ParseAndVisit(text, &fn, [](void* p, const Value& root) -> Status {
    return (*static_cast<std::remove_reference_t<F>*>(p))(root);
  });
}

}  // namespace pelmora::base::json
