#pragma once

#include <memory>

namespace pelmora::cmd {

class app;

// The window runner of `run`: fills the window hooks, runs the webview application and starts the
// main loop beside it. When the shell cannot start, it clears the hooks and runs the main loop
// itself, without a window.
int runWindow(std::shared_ptr<app> a);

}  // namespace pelmora::cmd
