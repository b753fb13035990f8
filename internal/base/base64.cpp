#include "internal/base/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace pelmora::base::base64 {

namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeMap(std::string_view alphabet) {
  std::array<uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) map[static_cast<unsigned char>(alphabet[i])] = i;
  return map;
}

constexpr auto kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr auto kURLDecode = MakeDecodeMap(kURLAlphabet);

std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[v >> 12 & 0x3F]);
    out.push_back(alphabet[v >> 6 & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t(p[i]) << 16 | (rest == 2 ? uint32_t(p[i + 1]) << 8 : 0);
  out.push_back(alphabet[v >> 18]);
  out.push_back(alphabet[v >> 12 & 0x3F]);
  if (rest == 2) out.push_back(alphabet[v >> 6 & 0x3F]);
  if (pad) out.append(rest == 2 ? "=" : "==");
  return out;
}

std::unexpected<Error> Corrupt(size_t offset) {
  return Fail(fmt::format("illegal base64 data at input byte {}", offset));
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// Decodes group by group exactly as Go's Encoding.Decode does, including where it reports
// an error.
Result<std::string> Decode(std::string_view src, const std::array<uint8_t, 256>& map, bool pad) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t buf[4] = {0, 0, 0, 0};
    size_t len = 4;
    bool done = false;
    for (size_t j = 0; j < 4;) {
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || pad) return Corrupt(si - j);
        len = j;
        done = true;
        break;
      }
      char in = src[si++];
      uint8_t v = map[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        buf[j++] = v;
        continue;
      }
      if (IsLineBreak(in)) continue;
      if (!pad || in != '=') return Corrupt(si - 1);
      // Padding: only after two or three symbols, "==" after two, and nothing after it.
      if (j < 2) return Corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) return Corrupt(si);
      len = j;
      done = true;
      break;
    }
    uint32_t v = uint32_t(buf[0]) << 18 | uint32_t(buf[1]) << 12 | uint32_t(buf[2]) << 6 | buf[3];
    out.push_back(char(v >> 16));
    if (len >= 3) out.push_back(char(v >> 8 & 0xFF));
    if (len == 4) out.push_back(char(v & 0xFF));
    if (done) break;
  }
  return out;
}

}  // namespace

std::string EncodeStd(std::string_view data) { return Encode(data, kStdAlphabet, true); }

Result<std::string> DecodeStd(std::string_view text) { return Decode(text, kStdDecode, true); }

std::string EncodeRawURL(std::string_view data) { return Encode(data, kURLAlphabet, false); }

Result<std::string> DecodeRawURL(std::string_view text) { return Decode(text, kURLDecode, false); }

}  // namespace pelmora::base::base64
