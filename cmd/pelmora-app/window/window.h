#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pelmora-app/window/bridge.h"
#include "cmd/pelmora-app/window/notes.h"
#include "cmd/pelmora-app/window/shell.h"
#include "internal/base/context.h"

namespace pelmora::cmd {

class app;

// What the window part takes from parts of the application built elsewhere (the chat side,
// the relays); each may be unset, and then does nothing or answers as unavailable.
struct windowParts {
  // The chat side.
  std::function<bool(const std::string& id)> runNoteClicked;  // claims end-of-run notices
  std::function<void()> quitCleanup;                          // safe to call more than once
  // What the page reaches of the chat side, the relays and the app core.
  bridgeParts bridge;
  // The relays.
  std::function<void()> unwatchSpace;  // called under the window lock: takes only the main lock
  std::function<void()> unwatchQuick;

  windowCtl ctl;  // nothing by default
  // Ends the process at once (exit code 75 of the loop); _exit by default.
  std::function<void(int)> exitNow;
  // Zero means the default.
  base::Duration requestsEvery{};  // the open-window marker is looked for every 1 s
  base::Duration watchingWait{};   // `watching` waits 1 s for the window's answer
  base::Duration exitWait{};       // the loop's exit code is awaited 15 s after the shell ends
};

// Loads the window shell; an error when this system or build has none (no display, no module).
base::Result<std::shared_ptr<shell>> loadShell(const std::string& exe);

// The window runner of `run`: fills the window hooks, runs the webview application and starts the
// main loop beside it. When the shell cannot start, it clears the hooks and runs the main loop
// itself, without a window.
int runWindow(std::shared_ptr<app> a);
// runWindow on a given shell (none: the shell could not start, for that reason).
int runWindowOn(std::shared_ptr<app> a, base::Result<std::shared_ptr<shell>> sh, windowParts parts);
// The parts `run` gives the window: the chat side's clean-up, the notices' clicks, the relays'
// unwatching and the page's operations of the app core and computer control.
windowParts appWindowParts(const std::shared_ptr<app>& a);

}  // namespace pelmora::cmd
