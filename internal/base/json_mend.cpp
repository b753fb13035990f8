#include "internal/base/json_mend.h"

#include <fmt/format.h>

#include <cstring>

#include "internal/base/json_value.h"
#include "internal/base/text.h"

namespace pelmora::base::json::mend {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at s[i], or -1.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

}  // namespace

std::string_view Trimmed(std::string_view text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && IsJSONSpace(text[start])) ++start;
  while (end > start && IsJSONSpace(text[end - 1])) --end;
  return text.substr(start, end - start);
}

const char* SkipString(const char* p, const char* end) {
  const char* from = p + 1;
  while (from < end) {
    const auto* quote = static_cast<const char*>(std::memchr(from, '"', end - from));
    if (quote == nullptr) return end;
    // The quote closes the string unless an odd number of backslashes stands before it.
    const char* b = quote;
    while (b > p + 1 && b[-1] == '\\') --b;
    if ((quote - b) % 2 == 0) return quote + 1;
    from = quote + 1;
  }
  return end;
}

void Load(std::string_view text, std::string& buf, bool repair) {
  buf.clear();
  if (!repair) {
    buf.reserve(text.size() + kPadding);
    buf.append(text);
    return;
  }
  buf.reserve(text.size() + text.size() / 2 + kPadding);
  size_t run = 0;
  for (size_t i = 0; i < text.size();) {
    text::DecodedRune d = text::DecodeRune(text, i);
    if (d.size == 1 && d.rune == text::kReplacementChar) {
      buf.append(text.substr(run, i - run));
      buf.append("\xEF\xBF\xBD");
      run = i + 1;
    }
    i += d.size;
  }
  buf.append(text.substr(run));
}

bool ReplaceLoneSurrogates(std::string& s, size_t n) {
  std::string_view v(s.data(), n);
  bool changed = false;
  for (size_t i = 0; i + 1 < n;) {
    if (v[i] != '\\') {
      ++i;
      continue;
    }
    int unit = EscapedUnit(v, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;  // any other escape, \\ included
      continue;
    }
    int next = EscapedUnit(v, i + 6);
    if (unit < 0xDC00 && next >= 0xDC00 && next <= 0xDFFF) {
      i += 12;
      continue;
    }
    std::memcpy(s.data() + i, "\\ufffd", 6);
    changed = true;
    i += 6;
  }
  return changed;
}

Error SyntaxError(std::string_view reason) {
  return Error(kSyntaxError, fmt::format("json: invalid JSON ({})", reason));
}

}  // namespace pelmora::base::json::mend
