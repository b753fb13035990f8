#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/event.h"

// Keeping the run token out of everything a run hands on. An engine may print the token it was
// given anywhere in its output: in reply text, tool arguments and names, error texts. The
// parsers cut, summarise and join those texts, and a token cut in two can no longer be found,
// so the token is hidden in each output line before a parser reads it, and in streamed text
// across the pieces it arrives in. Everything after that (summaries, details, chat items,
// uploads, window events, log lines) only ever sees "<token>".
namespace pelmora::agent {

// `line`, one line of an engine's JSON output, with every occurrence of the non-empty `token` in
// its strings written as "<token>", however the engine escaped the token's characters; none
// when the line holds no such occurrence (it then goes on unchanged). A line that is not JSON
// has the token replaced where it stands.
std::optional<std::string> hideTokenInLine(std::string_view line, std::string_view token);

// A standard-error tail with the non-empty `token` hidden: every whole occurrence, and a piece
// of eight or more of its last bytes at the very start, where cutting the tail from a longer
// output may have left it.
std::string hideTokenInTail(std::string_view tail, std::string_view token);

// Streamed text of one engine process on its way out. A text piece may end with the start of
// the token, whose rest is in the next piece: that tail is held back until the following piece
// shows whether the token completes it, so the token is hidden even when split across pieces.
// Not thread-safe: used by the one task that delivers a run's events.
class tokenHold {
 public:
  explicit tokenHold(std::string_view token) : token_(token) {}

  // The events to deliver for `ev`: of a text piece, the text up to a tail that may begin the
  // token (none when that is all of it), with every whole token hidden; of any other event,
  // the text held back so far, then the event.
  std::vector<Event> pass(Event ev);
  // The text still held back, as a last text piece: the rest of the token never came.
  std::optional<Event> rest();

 private:
  std::string token_;
  std::string held_;
};

}  // namespace pelmora::agent
