#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::agent {

// The switch arguments of every Codex run: the features a chat turn must not have switched off,
// web search off, the fixed run instructions as developer instructions, and the service's tools
// approved.
std::vector<std::string> codexFlags();

// The arguments after the executable for one turn of `codex exec`: a new session in the engines'
// work folder `work` when `sessionRef` is empty, else that session resumed; the model when
// `model` is not empty; the image arguments (`--image=<path>`) in order; and the run's own tool
// endpoint address `mcpURL`, so that runs at once on one Codex home never reach each other's
// endpoint. The prompt comes on standard input ("-"). Each entry is one argument; nothing passes
// through a shell.
std::vector<std::string> codexArgs(std::string_view sessionRef, std::string_view model,
                                   std::span<const std::string> images, std::string_view work,
                                   std::string_view mcpURL);

// `s` as a double-quoted configuration value (a TOML basic string), as Codex reads the values of
// `-c`: quote and backslash escaped, control characters escaped, everything else as it is.
std::string quoteConfigString(std::string_view s);

}  // namespace pelmora::agent
