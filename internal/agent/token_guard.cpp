#include "internal/agent/token_guard.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "internal/agent/run_texts.h"
#include "internal/base/json.h"

namespace pelmora::agent {
namespace {

namespace json = base::json;

// Characters a JSON text may only hold escaped; a token with one of them never stands as it is.
constexpr std::string_view kEscapedOnly = "\"\\\b\f\n\r\t";

// Whether the strings of `line` may hold the token: it stands there as it is, or an escape
// could stand for one of its characters. Every line an engine writes passes here, so this is
// one quick look for each.
bool mayHold(std::string_view line, std::string_view token) {
  if (token.find_first_of(kEscapedOnly) != std::string_view::npos) return true;
  if (memmem(line.data(), line.size(), token.data(), token.size()) != nullptr) return true;
  for (size_t at = line.find('\\'); at != std::string_view::npos && at + 1 < line.size();
       at = line.find('\\', at + 2)) {
    if (line[at + 1] == 'u' || line[at + 1] == '/') return true;
  }
  return false;
}

bool holds(const json::Value& v, std::string_view token) {
  bool found = false;
  if (v.IsString()) return v.StringOrEmpty().find(token) != std::string_view::npos;
  v.ForEachMember([&](std::string_view name, const json::Value& m) {
    found = found || name.find(token) != std::string_view::npos || holds(m, token);
  });
  v.ForEachElement([&](size_t, const json::Value& e) { found = found || holds(e, token); });
  return found;
}

void writeHidden(json::Writer& w, const json::Value& v, std::string_view token) {
  if (v.IsString()) {
    w.String(hideToken(v.StringOrEmpty(), token));
  } else if (v.IsObject()) {
    w.BeginObject();
    v.ForEachMember([&](std::string_view name, const json::Value& m) {
      w.Key(hideToken(name, token));
      writeHidden(w, m, token);
    });
    w.EndObject();
  } else if (v.IsArray()) {
    w.BeginArray();
    v.ForEachElement([&](size_t, const json::Value& e) { writeHidden(w, e, token); });
    w.EndArray();
  } else {
    v.WriteTo(w);
  }
}

}  // namespace

std::optional<std::string> hideTokenInLine(std::string_view line, std::string_view token) {
  if (token.empty()) return std::nullopt;
  // Engines write the token's characters as they are; only an escape that could stand for one
  // of them (\u, \/) or a token that can only be written escaped needs the strings read.
  if (!mayHold(line, token)) return std::nullopt;

  std::optional<std::string> out;
  bool json = false;
  (void)json::Visit(line, [&](const json::Value& root) -> base::Status {
    json = true;
    // The token as written may also be an escape's letter followed by the token's rest ("\r"
    // before "t-…"): only the strings' own text counts.
    if (!holds(root, token)) return {};
    std::string text;
    text.reserve(line.size());
    json::Writer w(text);
    writeHidden(w, root, token);
    if (line.ends_with('\n')) text += '\n';
    out = std::move(text);
    return {};
  });
  if (!json && line.find(token) != std::string_view::npos) return hideToken(line, token);
  return out;
}

std::string hideTokenInTail(std::string_view tail, std::string_view token) {
  // Fewer bytes than this match the token's end by chance too often to be taken for it.
  constexpr size_t kLeftOver = 8;
  if (token.size() <= kLeftOver) return hideToken(tail, token);
  for (size_t k = std::min(token.size() - 1, tail.size()); k >= kLeftOver; --k) {
    if (tail.starts_with(token.substr(token.size() - k))) {
      return "<token>" + hideToken(tail.substr(k), token);
    }
  }
  return hideToken(tail, token);
}

std::vector<Event> tokenHold::pass(Event ev) {
  std::vector<Event> out;
  if (ev.Type != "text_delta") {
    if (auto held = rest()) out.push_back(std::move(*held));
    out.push_back(std::move(ev));
    return out;
  }
  if (token_.empty()) {
    out.push_back(std::move(ev));
    return out;
  }
  std::string text = std::move(held_);
  held_.clear();
  text += ev.Text;
  // Whole tokens are replaced from the start, as hideToken does; a start of the token can only
  // be left after the last of them.
  std::string_view all = text;
  size_t free = 0;
  for (size_t at = all.find(token_); at != std::string_view::npos; at = all.find(token_, free)) {
    free = at + token_.size();
  }
  size_t keep = std::min(token_.size() - 1, all.size() - free);
  while (keep > 0 && !all.ends_with(std::string_view(token_).substr(0, keep))) --keep;
  const size_t cut = all.size() - keep;
  held_ = std::string(all.substr(cut));
  ev.Text = hideToken(all.substr(0, cut), token_);
  if (!ev.Text.empty()) out.push_back(std::move(ev));
  return out;
}

std::optional<Event> tokenHold::rest() {
  // Not followed by the rest of the token, so it is not the token.
  if (held_.empty()) return std::nullopt;
  Event ev{.Type = "text_delta", .Text = std::move(held_)};
  held_.clear();
  return ev;
}

}  // namespace pelmora::agent
