#pragma once

// What both JSON readers (the parsed document of json_value.h and the lazy reader of
// json_lazy.h) share: the copy that makes a text readable for simdjson, the mending of what it
// refuses and Go reads, and small scanners of text simdjson has accepted. Internal to
// internal/base.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pelmora::base::json::mend {

inline bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `text` without the white space around it.
std::string_view Trimmed(std::string_view text);

// p at the opening quote of a string simdjson has accepted; answers the position after the
// closing quote (or `end`).
const char* SkipString(const char* p, const char* end);

// Copies `text` into `buf` with room for simdjson's padding behind it, replacing every invalid
// UTF-8 byte by U+FFFD when `repair`.
void Load(std::string_view text, std::string& buf, bool repair);

// Rewrites escaped surrogates of s[0, n) that do not form a pair as \ufffd (same length), as
// Go's decoder reads them; simdjson rejects them. Answers whether anything changed.
bool ReplaceLoneSurrogates(std::string& s, size_t n);

// kSyntaxError with simdjson's reason.
Error SyntaxError(std::string_view reason);

}  // namespace pelmora::base::json::mend
