#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "internal/agent/parser.h"

namespace pelmora::engines {

// `pelmora-engines parse claude|codex [--lang ko|en]`: reads an engine's standard output from
// standard input and runs every line through one new parser of that engine, as one engine
// process of a run would. Writes one JSON line per parser output, in order: `line` (the input
// line it came from, counting from 1), then the members of the output that are set: `event`,
// `session`, `violation`, `fail`, `detail`, `end`, `usage`. Exit code 0; 2 for bad arguments;
// 1 when standard input cannot be read.
int ParseCommand(std::span<const std::string> args);

// The JSON line (with its line feed) for one parser output of input line `line`.
std::string OutLine(size_t line, const agent::out& o);

}  // namespace pelmora::engines
