#pragma once

#include <memory>

#include "internal/desktop/service.h"

namespace pelmora::cmd {

class app;

// Builds the desktop-tool service from the dependency record: its settings, the sweep of the
// engine sessions an earlier run left open, and the callbacks that report its state over the
// link and to the window and show its notices.
std::shared_ptr<desktop::Service> newComputer(app& a);

// Wires computer control and terminal commands into the application: the link context that
// desktop calls run under, the state report at every link-up, the answers to `desktop_call`
// and `terminal_call` (through wireTerminal), the consent poll and the grant watch.
void wireComputer(app& a);

}  // namespace pelmora::cmd
