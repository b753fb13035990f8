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

// One line of at most 200 characters (then "…") for people: terminal escape sequences (OSC and
// CSI) removed, runs of white space made one blank, the ends trimmed, and then the token hidden
// (hideToken), since removing an escape joins what stood around it; the cut comes last, so a
// token at the cut goes as "<token>" and not as a piece of itself.
std::string detailLine(std::string_view text, std::string_view token);

// A standard-error tail for a log line: trimmed, line feeds shown as " / ", the token hidden
// (hideToken), and of a longer text the last 300 bytes (from a character's start).
std::string scrub(std::string_view text, std::string_view token);

// The last line of the trimmed text, trimmed.
std::string lastLine(std::string_view text);

// The kind of a standard-error text, never its content: "empty", "unknown_option",
// "no_conversation" or "other".
std::string stderrClass(std::string_view text);

}  // namespace pelmora::agent
