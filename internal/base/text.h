#pragma once

// UTF-8 text helpers: counting, cutting, repairing and trimming.
//
// Every function here accepts any bytes. Where text is read character by character, a byte
// that does not begin a valid UTF-8 sequence counts as one character (U+FFFD) of one byte, the
// way Go's range loop and utf8.DecodeRune read it: a truncated sequence is as many characters
// as it has bytes. Surrogates (ED A0..BF ..) and overlong forms are invalid.
//
// Functions returning std::string_view return a piece of their argument.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::base::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar for an invalid byte
  size_t size;    // bytes taken: 1 to 4; 1 for an invalid byte; 0 only at the end of `s`
};

// The character that starts at s[pos] (pos <= s.size()).
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);

// Appends the UTF-8 form of `r`; surrogates and values above U+10FFFF append U+FFFD.
void AppendRune(std::string& out, char32_t r);

// True when `s` is entirely valid UTF-8 (SIMD-accelerated).
bool IsValidUTF8(std::string_view s);

// --- sizes ---------------------------------------------------------------------------------

// Characters (code points); an invalid byte counts as one.
size_t CountRunes(std::string_view s);
// UTF-16 code units: 1 per character below U+10000, 2 above; an invalid byte counts as 1.
size_t CountUTF16(std::string_view s);

// --- cutting -------------------------------------------------------------------------------

// The longest start of `s` of at most `max_bytes` bytes that does not end inside a valid
// character (a cut never splits a character; stray invalid bytes may be kept one by one).
std::string_view CutBytes(std::string_view s, size_t max_bytes);
// The first `max_runes` characters of `s` (all of it when it has no more).
std::string_view CutRunes(std::string_view s, size_t max_runes);
// The longest start of `s` made of whole characters whose UTF-16 units do not exceed
// `max_units`.
std::string_view CutUTF16(std::string_view s, size_t max_units);
// `s` without the bytes 0x80..0xBF at its front (the rest of a character cut off in front).
std::string_view DropLeadingContinuation(std::string_view s);
// The last `max_bytes` bytes of `s`, then without continuation bytes at their front, so the
// result starts at a character boundary.
std::string_view TailBytes(std::string_view s, size_t max_bytes);

// --- repairing invalid UTF-8 ----------------------------------------------------------------

// Every invalid byte replaced by U+FFFD, one per byte (Go's range loop, encoding/json).
// Returns `s` unchanged (one copy) when it is valid.
std::string ReplaceInvalid(std::string_view s);
// Every run of invalid bytes replaced by `replacement` (Go's strings.ToValidUTF8).
std::string ToValidUTF8(std::string_view s, std::string_view replacement);
// Every invalid byte removed.
inline std::string RemoveInvalid(std::string_view s) { return ToValidUTF8(s, {}); }

// --- white space -----------------------------------------------------------------------------

// Unicode White_Space (Go's unicode.IsSpace): \t \n \v \f \r, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. "White space" in the product's
// rules means this set unless a rule names another.
bool IsSpace(char32_t r);
// `s` without white space (IsSpace) at both ends (Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);
// `s` without the chat's trim set at both ends: space, tab, line feed, carriage return and
// ideographic space U+3000 only (no-break space, vertical tab and form feed stay).
std::string_view TrimChatSpace(std::string_view s);
// The pieces of `s` between runs of white space, none empty (Go's strings.Fields).
std::vector<std::string_view> Fields(std::string_view s);
// The pieces of Fields(s) joined by single blanks: runs of white space, line breaks included,
// become one blank and the ends are trimmed.
std::string CollapseSpace(std::string_view s);

// --- ASCII case ------------------------------------------------------------------------------

inline constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
inline constexpr char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }
// `s` with A-Z lowered; every other byte unchanged.
std::string ToLowerASCII(std::string_view s);
// `s` with a-z raised; every other byte unchanged.
std::string ToUpperASCII(std::string_view s);
// Equal when A-Z and a-z are taken as the same; every other byte must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace pelmora::base::text
