#pragma once

#include <string>
#include <string_view>

#include "internal/agent/event.h"

// Keeping the run token out of chats. An engine may print the token it was given; the chat file,
// its uploads and the window must never hold it. Streamed text arrives in small pieces, so a
// token split across two pieces is caught by holding back a tail that may be its start.
namespace pelmora::appchat {

// Streamed text split at the point up to which it can be folded into a chat.
struct tokenCut {
  std::string shown;  // the text before `held`, every whole token replaced as logs hide it
  std::string held;   // a tail that is the start of the token: it waits for the next piece
};

// Cuts `text` (the pieces held back so far followed by the new piece) for a non-empty `token`;
// an empty token holds nothing back and hides nothing.
tokenCut cutToken(std::string_view text, std::string_view token);

// The event with the token hidden in every text it carries.
agent::Event hideTokenIn(agent::Event ev, std::string_view token);

}  // namespace pelmora::appchat
