#pragma once

namespace pelmora::cmd {

class app;

// Wires computer control and terminal commands into the application: the link context that
// desktop calls run under, the state report at every link-up, and the answers to
// `desktop_call` and `terminal_call`.
//
// This build has no automation engine, so computer control is unavailable and terminal commands
// are not allowed; calls are refused the way an unavailable computer control refuses them.
void wireComputer(app& a);

}  // namespace pelmora::cmd
