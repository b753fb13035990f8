#include "internal/agent/token_guard.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/base/json.h"

namespace pelmora::agent {
namespace {

namespace json = base::json;

constexpr std::string_view kHidden = "<token>";

uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Four bytes to one of 4,096 slots.
uint32_t slot(uint32_t v) { return (v * 0x9E3779B1u) >> 20; }

// The length of the terminal escape sequence that begins at `at`: an operating-system command
// (ESC ] ... BEL or ESC ] ... ESC \) or a control sequence (ESC [, digits, ";" or "?", a
// letter), as details drop them; 0 when none begins there.
size_t escapeAt(std::string_view s, size_t at) {
  if (at + 1 >= s.size() || s[at] != '\x1b') return 0;
  size_t i = at + 2;
  if (s[at + 1] == '[') {
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';' || s[i] == '?')) ++i;
    bool letter = i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'));
    return letter ? i + 1 - at : 0;
  }
  if (s[at + 1] != ']') return 0;
  while (i < s.size() && s[i] != '\x07' && s[i] != '\x1b') ++i;
  if (i < s.size() && s[i] == '\x07') return i + 1 - at;
  if (i + 1 < s.size() && s[i] == '\x1b' && s[i + 1] == '\\') return i + 2 - at;
  return 0;
}

// Where a terminal escape sequence that ends at `end` begins; npos when none does. Only the
// last kEscapeLook bytes are looked at: longer sequences are left to the detail's own removal.
constexpr size_t kEscapeLook = 256;
size_t escapeBefore(std::string_view s, size_t end) {
  const size_t from = end > kEscapeLook ? end - kEscapeLook : 0;
  std::string_view window = s.substr(from, end - from);
  // An operating-system command may end with ESC \: its start is the escape before that one.
  size_t at = window.rfind('\x1b');
  for (int tries = 0; tries < 2 && at != std::string_view::npos; ++tries) {
    if (escapeAt(s, from + at) == end - from - at) return from + at;
    if (at == 0) break;
    at = window.rfind('\x1b', at - 1);
  }
  return std::string_view::npos;
}

}  // namespace

tokenRuns::tokenRuns(std::string_view token) : token_(token) {
  for (char c : token_) bytes_[static_cast<unsigned char>(c)] = true;
  if (token_.size() < kRun) return;
  for (size_t k = 0; k + 4 <= token_.size(); ++k) {
    uint32_t v = load32(token_.data() + k);
    blocks_[slot(v)] = 1;
    pieces_.emplace_back(v, static_cast<uint32_t>(k));
  }
}

template <class F>
void tokenRuns::forEachBlock(std::string_view text, F&& fn) const {
  const char* p = text.data();
  const size_t n = text.size();
  auto seen = [&](size_t at) { return blocks_[slot(load32(p + at))]; };
  size_t at = 0;
  // Most text holds no piece of the token: one branch for every 32 bytes.
  for (; at + 32 <= n; at += 32) {
    if ((seen(at) | seen(at + 4) | seen(at + 8) | seen(at + 12) | seen(at + 16) | seen(at + 20) |
         seen(at + 24) | seen(at + 28)) == 0) {
      continue;
    }
    for (size_t b = at; b < at + 32; b += 4) {
      if (seen(b)) fn(b);
    }
  }
  for (; at + 4 <= n; at += 4) {
    if (seen(at)) fn(at);
  }
}

void tokenRuns::runsThrough(std::string_view text, size_t at, std::vector<Span>& out) const {
  const uint32_t v = load32(text.data() + at);
  for (const auto& [piece, k] : pieces_) {
    if (piece != v) continue;
    // A terminal escape between two of the token's characters does not end the run: a detail
    // drops it, and what a terminal shows is the token.
    size_t first = at, j = k;
    while (first > 0 && j > 0) {
      if (text[first - 1] == token_[j - 1]) {
        --first, --j;
        continue;
      }
      size_t esc = escapeBefore(text, first);
      if (esc == std::string_view::npos || esc == 0 || text[esc - 1] != token_[j - 1]) break;
      first = esc;
    }
    size_t end = at + 4, i = k + 4;
    while (end < text.size() && i < token_.size()) {
      if (text[end] == token_[i]) {
        ++end, ++i;
        continue;
      }
      size_t esc = escapeAt(text, end);
      if (esc == 0 || end + esc >= text.size() || text[end + esc] != token_[i]) break;
      end += esc;
    }
    if (i - j >= kRun) out.emplace_back(first, end);
  }
}

std::vector<tokenRuns::Span> tokenRuns::find(std::string_view text) const {
  std::vector<Span> out;
  if (token_.empty()) return out;
  if (token_.size() < kRun) {
    // Only the whole token counts, taken from the start.
    for (size_t at = text.find(token_); at != std::string_view::npos;
         at = text.find(token_, at + token_.size())) {
      out.emplace_back(at, at + token_.size());
    }
    return out;
  }
  if (text.size() < kRun) return out;
  forEachBlock(text, [&](size_t at) { runsThrough(text, at, out); });
  if (out.size() < 2) return out;
  std::sort(out.begin(), out.end());
  size_t kept = 0;
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].first < out[kept].second) {
      out[kept].second = std::max(out[kept].second, out[i].second);
    } else {
      out[++kept] = out[i];
    }
  }
  out.resize(kept + 1);
  return out;
}

bool tokenRuns::holds(std::string_view text) const { return !find(text).empty(); }

std::string tokenRuns::hide(std::string_view text, const std::vector<Span>& runs) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (const auto& [first, end] : runs) {
    out.append(text.substr(from, first - from)).append(kHidden);
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

std::optional<std::string> tokenRuns::hide(std::string_view text) const {
  std::vector<Span> runs = find(text);
  if (runs.empty()) return std::nullopt;
  return hide(text, runs);
}

size_t tokenRuns::openEnd(std::string_view text) const {
  // Most text ends with a byte the token lacks.
  if (text.empty() || !bytes_[static_cast<unsigned char>(text.back())]) return 0;
  // A short token counts only whole: what may go on is a start of it.
  if (token_.size() < kRun) {
    for (size_t k = std::min(token_.size() - 1, text.size()); k > 0; --k) {
      if (text.ends_with(std::string_view(token_).substr(0, k))) return k;
    }
    return 0;
  }
  // Every end of a piece of the token is a piece of it too, so the pieces grow one by one.
  size_t k = 0;
  while (k < std::min(token_.size(), text.size()) &&
         token_.find(text.substr(text.size() - k - 1)) != std::string::npos) {
    ++k;
  }
  return k;
}

namespace {

bool holdsIn(const json::Value& v, const tokenRuns& runs) {
  if (v.IsString()) return runs.holds(v.StringOrEmpty());
  bool found = false;
  v.ForEachMember([&](std::string_view name, const json::Value& m) {
    found = found || runs.holds(name) || holdsIn(m, runs);
  });
  v.ForEachElement([&](size_t, const json::Value& e) { found = found || holdsIn(e, runs); });
  return found;
}

void writeHidden(json::Writer& w, const json::Value& v, const tokenRuns& runs) {
  auto hidden = [&](std::string_view s) { return runs.hide(s).value_or(std::string(s)); };
  if (v.IsString()) {
    w.String(hidden(v.StringOrEmpty()));
  } else if (v.IsObject()) {
    w.BeginObject();
    v.ForEachMember([&](std::string_view name, const json::Value& m) {
      w.Key(hidden(name));
      writeHidden(w, m, runs);
    });
    w.EndObject();
  } else if (v.IsArray()) {
    w.BeginArray();
    v.ForEachElement([&](size_t, const json::Value& e) { writeHidden(w, e, runs); });
    w.EndArray();
  } else {
    v.WriteTo(w);
  }
}

}  // namespace

std::string hideToken(std::string_view text, std::string_view token) {
  return tokenRuns(token).hide(text).value_or(std::string(text));
}

std::optional<std::string> hideTokenInJSON(const json::Value& v, const tokenRuns& runs) {
  if (!holdsIn(v, runs)) return std::nullopt;
  std::string text;
  json::Writer w(text);
  writeHidden(w, v, runs);
  return text;
}

void tokenHold::hideTexts(Event& ev) const {
  for (std::string* s : {&ev.Text, &ev.Name, &ev.Summary, &ev.Detail}) {
    if (auto hidden = runs_.hide(*s)) *s = std::move(*hidden);
  }
}

bool tokenHold::keep(std::string& text) {
  if (!held_.empty()) {
    text.insert(0, held_);
    held_.clear();
  }
  std::vector<tokenRuns::Span> runs = runs_.find(text);
  // Held back: the end that may still grow into a run, and a run it is part of.
  size_t cut = text.size() - runs_.openEnd(text);
  for (const auto& [first, end] : runs) {
    if (first < cut && cut < end) cut = first;
  }
  while (!runs.empty() && runs.back().first >= cut) runs.pop_back();
  if (cut < text.size()) {
    held_.assign(text, cut);
    text.resize(cut);
  }
  if (!runs.empty()) text = tokenRuns::hide(text, runs);
  return !text.empty();
}

std::optional<Event> tokenHold::rest() {
  if (held_.empty()) return std::nullopt;
  Event ev{.Type = "text_delta", .Text = runs_.hide(held_).value_or(held_)};
  held_.clear();
  return ev;
}

}  // namespace pelmora::agent
