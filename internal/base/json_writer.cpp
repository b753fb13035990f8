#include "internal/base/json_writer.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/base64.h"
#include "internal/base/text.h"

namespace pelmora::base::json {

namespace {

// What a byte of a valid UTF-8 string needs: nothing, an escape, or a look at U+2028/U+2029
// (whose encodings start with E2).
enum ByteClass : uint8_t { kPlain = 0, kEscape = 1, kLead2028 = 2 };

constexpr std::array<uint8_t, 256> MakeClasses(bool html, bool slash) {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  if (html) t['<'] = t['>'] = t['&'] = kEscape;
  if (slash) t['/'] = kEscape;
  t[0xE2] = kLead2028;
  return t;
}

constexpr std::array<std::array<uint8_t, 256>, 4> kClasses = {
    MakeClasses(false, false), MakeClasses(true, false), MakeClasses(false, true),
    MakeClasses(true, true)};

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '/':
      out.append("\\/");
      return;
    default: {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, sizeof buf);
    }
  }
}

// U+2028 or U+2029 at s[i] (E2 80 A8 / E2 80 A9)?
bool IsLineSeparator(std::string_view s, size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) | 1) == 0xA9;
}

// Eight bytes at a time: true when any byte of `w` may need attention (a control character,
// `"`, `\\`, E2, or an optional escape). Exact for "none", so plain runs are skipped whole.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

constexpr uint64_t HasByte(uint64_t w, unsigned char c) {
  uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

template <bool kHTML, bool kSlash>
bool ChunkNeedsLook(uint64_t w) {
  uint64_t m =
      ((w - kOnes * 0x20) & ~w & kHighs) | HasByte(w, '"') | HasByte(w, '\\') | HasByte(w, 0xE2);
  if constexpr (kHTML) m |= HasByte(w, '<') | HasByte(w, '>') | HasByte(w, '&');
  if constexpr (kSlash) m |= HasByte(w, '/');
  return m != 0;
}

// True when `s` is all ASCII (and so valid UTF-8): cheaper than a validator call for the many
// short member names and values.
bool IsASCII(std::string_view s) {
  const char* p = s.data();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & kHighs) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  }
  return true;
}

template <bool kHTML, bool kSlash>
void AppendValidBody(std::string& out, std::string_view s) {
  const auto& cls = kClasses[(kHTML ? 1 : 0) + (kSlash ? 2 : 0)];
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!ChunkNeedsLook<kHTML, kSlash>(w)) {
        i += 8;
        continue;
      }
    }
    // Look at the bytes of this chunk one by one.
    const size_t chunk_end = std::min(n, i + 8);
    while (i < chunk_end) {
      uint8_t c = cls[p[i]];
      if (c == kPlain) {
        ++i;
        continue;
      }
      if (c == kLead2028) {
        if (!IsLineSeparator(s, i)) {
          ++i;
          continue;
        }
        out.append(s.data() + run, i - run);
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        run = i;
        continue;
      }
      out.append(s.data() + run, i - run);
      AppendEscape(out, p[i]);
      run = ++i;
    }
  }
  out.append(s.data() + run, n - run);
}

// The slow path for strings holding invalid UTF-8: character by character.
void AppendInvalidBody(std::string& out, std::string_view s, const std::array<uint8_t, 256>& cls) {
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (cls[c] == kEscape) {
        out.append(s.data() + run, i - run);
        AppendEscape(out, c);
        run = i + 1;
      }
      ++i;
      continue;
    }
    text::DecodedRune d = text::DecodeRune(s, i);
    if (d.size == 1) {
      out.append(s.data() + run, i - run);
      out.append("\\ufffd");
      run = i + 1;
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.data() + run, i - run);
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      run = i + d.size;
    }
    i += d.size;
  }
  out.append(s.data() + run, s.size() - run);
}

// The length of AppendEscape's output for `c`.
size_t EscapeLength(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '\n':
    case '\r':
    case '\t':
    case '\b':
    case '\f':
    case '/':
      return 2;
    default:
      return 6;
  }
}

// AppendValidBody's length, by the same steps.
template <bool kHTML, bool kSlash>
size_t ValidBodyLength(std::string_view s) {
  const auto& cls = kClasses[(kHTML ? 1 : 0) + (kSlash ? 2 : 0)];
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t length = n;
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!ChunkNeedsLook<kHTML, kSlash>(w)) {
        i += 8;
        continue;
      }
    }
    const size_t chunk_end = std::min(n, i + 8);
    while (i < chunk_end) {
      uint8_t c = cls[p[i]];
      if (c == kPlain) {
        ++i;
      } else if (c == kLead2028) {
        if (IsLineSeparator(s, i)) {
          length += 3;  // three bytes become a six-byte escape
          i += 3;
        } else {
          ++i;
        }
      } else {
        length += EscapeLength(p[i]) - 1;
        ++i;
      }
    }
  }
  return length;
}

// AppendInvalidBody's length, by the same steps.
size_t InvalidBodyLength(std::string_view s, const std::array<uint8_t, 256>& cls) {
  size_t length = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      length += cls[c] == kEscape ? EscapeLength(c) : 1;
      ++i;
      continue;
    }
    text::DecodedRune d = text::DecodeRune(s, i);
    if (d.size == 1 || d.rune == 0x2028 || d.rune == 0x2029) {
      length += 6;
    } else {
      length += d.size;
    }
    i += d.size;
  }
  return length;
}

template <class T>
void AppendInteger(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendString(std::string& out, std::string_view s, const WriterOptions& options) {
  const auto& cls = kClasses[(options.escape_html ? 1 : 0) + (options.escape_slash ? 2 : 0)];
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  if (IsASCII(s) || simdjson::validate_utf8(s.data(), s.size())) {
    if (options.escape_html) {
      options.escape_slash ? AppendValidBody<true, true>(out, s)
                           : AppendValidBody<true, false>(out, s);
    } else {
      options.escape_slash ? AppendValidBody<false, true>(out, s)
                           : AppendValidBody<false, false>(out, s);
    }
  } else {
    AppendInvalidBody(out, s, cls);
  }
  out.push_back('"');
}

size_t StringLength(std::string_view s, const WriterOptions& options) {
  const auto& cls = kClasses[(options.escape_html ? 1 : 0) + (options.escape_slash ? 2 : 0)];
  if (!IsASCII(s) && !simdjson::validate_utf8(s.data(), s.size())) {
    return InvalidBodyLength(s, cls) + 2;
  }
  if (options.escape_html) {
    return (options.escape_slash ? ValidBodyLength<true, true>(s)
                                 : ValidBodyLength<true, false>(s)) +
           2;
  }
  return (options.escape_slash ? ValidBodyLength<false, true>(s)
                               : ValidBodyLength<false, false>(s)) +
         2;
}

namespace {

// Go's float format: shortest digits for the value's own width, plain decimal for
// 1e-6 <= |x| < 1e21, otherwise exponent form with at least one exponent digit (1e-7).
template <class F>
void AppendFloat(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  F a = std::fabs(v);
  bool exponent = a != 0 && (a < F(1e-6) || a >= F(1e21));
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = r.ptr - buf;
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace

void AppendDouble(std::string& out, double v) { AppendFloat(out, v); }

void AppendFloat32(std::string& out, float v) { AppendFloat(out, v); }

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::Key(std::string_view name) {
  BeforeValue();
  AppendString(out_, name, options_);
  out_.push_back(':');
  need_comma_ = false;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s, options_);
}

void Writer::Int(int64_t v) {
  BeforeValue();
  AppendInteger(out_, v);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  AppendInteger(out_, v);
}

void Writer::Double(double v) {
  BeforeValue();
  AppendDouble(out_, v);
}

void Writer::Float(float v) {
  BeforeValue();
  AppendFloat32(out_, v);
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  BeforeValue();
  out_.append("null");
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json.empty() ? std::string_view("null") : json);
}

void Writer::Bytes(std::string_view data) {
  BeforeValue();
  out_.push_back('"');
  out_.append(base64::EncodeStd(data));
  out_.push_back('"');
}

}  // namespace pelmora::base::json
