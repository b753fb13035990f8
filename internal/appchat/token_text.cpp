#include "internal/appchat/token_text.h"

#include <algorithm>

#include "internal/agent/run_texts.h"

namespace pelmora::appchat {

tokenCut cutToken(std::string_view text, std::string_view token) {
  if (token.empty()) return {.shown = std::string(text)};
  // Whole tokens are replaced from the start, as hideToken does; a start of the token can only
  // be left after the last of them.
  size_t free = 0;
  for (size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, free)) {
    free = at + token.size();
  }
  size_t keep = std::min(token.size() - 1, text.size() - free);
  while (keep > 0 && !text.ends_with(token.substr(0, keep))) --keep;
  const size_t cut = text.size() - keep;
  return {.shown = agent::hideToken(text.substr(0, cut), token),
          .held = std::string(text.substr(cut))};
}

agent::Event hideTokenIn(agent::Event ev, std::string_view token) {
  if (token.empty()) return ev;
  for (std::string* s : {&ev.Text, &ev.Name, &ev.Summary, &ev.Detail}) {
    *s = agent::hideToken(*s, token);
  }
  return ev;
}

}  // namespace pelmora::appchat
