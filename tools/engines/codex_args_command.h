#pragma once

#include <span>
#include <string>

namespace pelmora::engines {

// `pelmora-engines codex-args --work DIR --mcp-url URL [--resume REF] [--model ID]
// [--image PATH]...`: prints the arguments of one Codex turn (after the executable) as one JSON
// array of strings. Exit code 0; 2 for bad arguments.
int CodexArgsCommand(std::span<const std::string> args);

}  // namespace pelmora::engines
