#pragma once

#include <memory>

#include "internal/terminal/service.h"

namespace pelmora::cmd {

class app;

// Builds the terminal service over the desktop-tool service already in the app record: the
// gate asks it for the terminal grant and the consent at every use, and switching either off
// stops every running command.
std::shared_ptr<terminal::Service> newTerminal(app& a);

// Wires terminal commands into the application: the answers to `terminal_call` (run under the
// app context, so a command outlives a dropped link), whether a foreground command runs, and
// the service's close at the end of the main loop.
void wireTerminal(app& a);

}  // namespace pelmora::cmd
