#pragma once

#include <string>
#include <string_view>

#include "internal/agent/event.h"

// The texts a run's end is told with: the final error's detail and the log lines about an
// engine's standard error. The run token never survives any of them.
namespace pelmora::agent {

// The final `error` event of a failure `code`. Only cli_logged_out, cli_rate_limited and
// model_unavailable carry a detail: detailLine of `detail`; every other code carries none.
Event failDetail(std::string_view code, std::string_view detail, std::string_view token);

// One line of at most 200 characters (then "…") for people: the token (when not empty)
// replaced by "<token>", terminal escape sequences (OSC and CSI) removed, runs of white space
// made one blank, the ends trimmed.
std::string detailLine(std::string_view text, std::string_view token);

// A standard-error tail for a log line: the token replaced by "<token>", trimmed, line feeds
// shown as " / ", and of a longer text the last 300 bytes (from a character's start).
std::string scrub(std::string_view text, std::string_view token);

// The last line of the trimmed text, trimmed.
std::string lastLine(std::string_view text);

// The kind of a standard-error text, never its content: "empty", "unknown_option",
// "no_conversation" or "other".
std::string stderrClass(std::string_view text);

// `text` with every occurrence of a non-empty `token` replaced by "<token>".
std::string hideToken(std::string_view text, std::string_view token);

}  // namespace pelmora::agent
