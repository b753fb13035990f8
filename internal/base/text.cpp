#include "internal/base/text.h"

#include <simdjson.h>

namespace pelmora::base::text {

namespace {

constexpr bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Characters of the chat's trim set.
bool IsChatSpace(char32_t r) {
  return r == ' ' || r == '\t' || r == '\n' || r == '\r' || r == 0x3000;
}

template <class Pred>
std::string_view TrimWith(std::string_view s, Pred is_space) {
  size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s, start);
    if (!is_space(d.rune)) break;
    start += d.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character: at most three continuation bytes.
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 && IsContinuation(s[begin])) --begin;
    DecodedRune d = DecodeRune(s, begin);
    if (begin + d.size != end) {
      // The bytes before `end` are not one whole character; the last byte stands alone.
      begin = end - 1;
      d = DecodeRune(s, begin);
    }
    if (!is_space(d.rune)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

}  // namespace

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kReplacementChar, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t n = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kBad{kReplacementChar, 1};
  // The allowed range of the second byte narrows for E0, ED, F0 and F4 so that overlong
  // forms, surrogates and values above U+10FFFF are rejected.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || !IsContinuation(p[1])) return kBad;
    return {char32_t((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (n < 3 || p[1] < lo || p[1] > hi || !IsContinuation(p[2])) return kBad;
    return {char32_t((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (n < 4 || p[1] < lo || p[1] > hi || !IsContinuation(p[2]) || !IsContinuation(p[3])) {
      return kBad;
    }
    return {char32_t((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)),
            4};
  }
  return kBad;
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | r >> 6));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | r >> 12));
    out.push_back(char(0x80 | (r >> 6 & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | r >> 18));
    out.push_back(char(0x80 | (r >> 12 & 0x3F)));
    out.push_back(char(0x80 | (r >> 6 & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

bool IsValidUTF8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

size_t CountRunes(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s, i).size;
  }
  return count;
}

size_t CountUTF16(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    units += d.size == 4 ? 2 : 1;
    i += d.size;
  }
  return units;
}

std::string_view CutBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t start = max_bytes;
  while (start > 0 && max_bytes - start < 3 && IsContinuation(s[start])) --start;
  // Cut before the character only when a valid one really spans the limit.
  if (start < max_bytes && start + DecodeRune(s, start).size > max_bytes) {
    return s.substr(0, start);
  }
  return s.substr(0, max_bytes);
}

std::string_view CutRunes(std::string_view s, size_t max_runes) {
  size_t i = 0;
  for (size_t n = 0; n < max_runes && i < s.size(); ++n) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

std::string_view CutUTF16(std::string_view s, size_t max_units) {
  size_t i = 0;
  size_t units = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    size_t u = d.size == 4 ? 2 : 1;
    if (units + u > max_units) break;
    units += u;
    i += d.size;
  }
  return s.substr(0, i);
}

std::string_view DropLeadingContinuation(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsContinuation(s[i])) ++i;
  return s.substr(i);
}

std::string_view TailBytes(std::string_view s, size_t max_bytes) {
  if (s.size() > max_bytes) s = s.substr(s.size() - max_bytes);
  return DropLeadingContinuation(s);
}

std::string ReplaceInvalid(std::string_view s) {
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  size_t run = 0;  // start of the pending run of valid bytes
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kReplacementChar && d.size == 1) {
      out.append(s.substr(run, i - run));
      out.append("\xEF\xBF\xBD");
      run = i + 1;
    }
    i += d.size;
  }
  out.append(s.substr(run));
  return out;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t run = 0;
  bool in_invalid = false;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kReplacementChar && d.size == 1) {
      out.append(s.substr(run, i - run));
      if (!in_invalid) out.append(replacement);
      in_invalid = true;
      run = i + 1;
    } else {
      in_invalid = false;
    }
    i += d.size;
  }
  out.append(s.substr(run));
  return out;
}

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

std::string_view TrimSpace(std::string_view s) { return TrimWith(s, IsSpace); }

std::string_view TrimChatSpace(std::string_view s) { return TrimWith(s, IsChatSpace); }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool in_field = false;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (IsSpace(d.rune)) {
      if (in_field) out.push_back(s.substr(start, i - start));
      in_field = false;
    } else if (!in_field) {
      in_field = true;
      start = i;
    }
    i += d.size;
  }
  if (in_field) out.push_back(s.substr(start));
  return out;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::string_view field : Fields(s)) {
    if (!out.empty()) out.push_back(' ');
    out.append(field);
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace pelmora::base::text
