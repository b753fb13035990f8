#include "internal/agent/run_texts.h"

#include <re2/re2.h>

#include "internal/agent/token_guard.h"
#include "internal/base/text.h"

namespace pelmora::agent {

namespace {

namespace text = base::text;

constexpr size_t kDetailRunes = 200;
constexpr size_t kScrubBytes = 300;

// Operating-system commands (ESC ] ... BEL or ESC ] ... ESC \) and control sequences
// (ESC [ digits, ";" or "?", then a letter). Read as bytes: an escape inside text that is not
// UTF-8 goes too.
const RE2& terminalEscapes() {
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(R"(\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b\[[0-9;?]*[A-Za-z])", opts);
  }();
  return *re;
}

}  // namespace

Event failDetail(std::string_view code, std::string_view detail, std::string_view token) {
  Event e{.Type = "error", .Code = std::string(code)};
  if (code == "cli_logged_out" || code == "cli_rate_limited" || code == "model_unavailable") {
    e.Detail = detailLine(detail, token);
  }
  return e;
}

std::string detailLine(std::string_view s, std::string_view token) {
  std::string t(s);
  RE2::GlobalReplace(&t, terminalEscapes(), "");
  t = hideToken(text::CollapseSpace(t), token);
  if (text::CountRunes(t) > kDetailRunes) {
    t = std::string(text::CutRunes(t, kDetailRunes)) + "…";
  }
  return t;
}

std::string scrub(std::string_view s, std::string_view token) {
  std::string_view trimmed = text::TrimSpace(s);
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c == '\n') {
      out += " / ";
    } else {
      out += c;
    }
  }
  out = hideToken(out, token);
  if (out.size() > kScrubBytes) out = std::string(text::TailBytes(out, kScrubBytes));
  return out;
}

std::string lastLine(std::string_view s) {
  s = text::TrimSpace(s);
  size_t nl = s.rfind('\n');
  if (nl != std::string_view::npos) s.remove_prefix(nl + 1);
  return std::string(text::TrimSpace(s));
}

std::string stderrClass(std::string_view s) {
  if (text::TrimSpace(s).empty()) return "empty";
  if (s.find("unknown option") != std::string_view::npos) return "unknown_option";
  if (s.find("No conversation found") != std::string_view::npos) return "no_conversation";
  return "other";
}

}  // namespace pelmora::agent
