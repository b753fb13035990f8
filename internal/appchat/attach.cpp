#include "internal/appchat/attach.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace pelmora::appchat {

namespace text = base::text;

std::string photosTitle(std::string_view lang, int64_t count) {
  if (lang == "ko") return fmt::format("사진 {}장", count);
  if (count == 1) return "1 photo";
  return fmt::format("{} photos", count);
}

std::string_view sniff(std::string_view d) {
  if (d.size() >= 3 && d.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (d.size() >= 4 && d.starts_with("\x89PNG")) return "image/png";
  if (d.size() >= 4 && d.starts_with("GIF8")) return "image/gif";
  if (d.size() >= 12 && d.starts_with("RIFF") && d.substr(8, 4) == "WEBP") return "image/webp";
  return {};
}

std::string cleanAttachName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool blank = false;  // white space seen since the last kept character
  for (size_t i = 0; i < name.size();) {
    text::DecodedRune d = text::DecodeRune(name, i);
    i += d.size;
    char32_t r = d.rune;
    if (r < 0x20 || r == '"' || r == '\\' || r == 0x7F) continue;
    if (text::IsSpace(r) || r == 0xFEFF) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    text::AppendRune(out, r);
  }
  if (out.empty()) return "image";
  out.resize(text::CutUTF16(out, 120).size());
  return out;
}

}  // namespace pelmora::appchat
