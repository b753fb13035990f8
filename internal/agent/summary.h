#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/agent/token_guard.h"
#include "internal/base/json.h"

namespace pelmora::agent {

// The short phrase a chat shows for a step of one of the service's tools, in the person's
// language: Korean for every language but "en".
//
// `name` is the tool's shown name (without the engine's server prefix); `args` the call's
// arguments, a JSON object whose members are looked up by their exact names (the last of equal
// names wins). Only string members count, unless a rule says otherwise; anything else, and
// `args` absent or not an object, reads as empty text. A tool no table knows gives `name`.
std::string toolSummary(std::string_view name, const base::json::Value* args,
                        std::string_view lang);
// The same with every run of the run token in the name and the arguments hidden first: a
// summary cuts labels, names and addresses, and a token cut there no longer shows whole.
std::string toolSummary(std::string_view name, const base::json::Value* args, std::string_view lang,
                        const tokenRuns& token);
// The same for arguments given as their JSON text (none: no arguments); nothing when that text
// is not JSON.
std::optional<std::string> toolSummaryOf(std::string_view name,
                                         std::optional<std::string_view> argsText,
                                         std::string_view lang, const tokenRuns& token);

// The phrase for the computer tools (desktop_*), with `label` already taken from the arguments:
// the phrase, and whether `name` is one of those tools (false: an empty phrase).
std::pair<std::string, bool> desktopSummary(std::string_view name, const base::json::Value* args,
                                            bool korean, std::string_view label);

// A short place name for an address: its host as written (with the port, when one is given)
// when the text parses as a URL with a host, else the text itself, cut after 60 characters with
// "…".
std::string hostOf(std::string_view url);

}  // namespace pelmora::agent
