#pragma once

#include <span>
#include <string>

#include "internal/agent/paths.h"
#include "internal/agent/sys.h"

namespace pelmora::engines {

// `pelmora-engines run --engine claude|codex --text TEXT [options]`: one chat turn on a local
// engine through the app's run manager and sandbox probe, built as the chat side builds them.
// Writes one JSON line per call of the run's sink, in order: {"session":REF} or {"event":EVENT},
// the final one with "final":true, "finished" and, when the engine reported them, "usage".
// Log lines go to standard error, each after "log: ". --stop-after stops the run after that
// many milliseconds; SIGINT and SIGTERM end the run's context. Exit code 0 after the final
// event, 2 for bad usage.
int RunCommand(const agent::Sys& sys, const agent::Paths& paths, std::span<const std::string> args);

}  // namespace pelmora::engines
