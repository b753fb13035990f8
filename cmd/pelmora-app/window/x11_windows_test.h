#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::cmd {

// A top-level window on the test's display, as the X server sees it.
struct xWindow {
  uint64_t id = 0;
  int w = 0, h = 0;
  int x = 0, y = 0;  // on the screen: nothing places windows on the test's display
};

// The viewable top-level windows with this title on $DISPLAY.
std::vector<xWindow> windowsTitled(const std::string& title);

// Types a key into the window (focused first) through the X server's test extension, with the
// Control key held when ctrl; `key` is an X key name ("plus", "w").
bool sendKey(uint64_t window, const char* key, bool ctrl);

// Asks the X server to give the window this size; true once it has it (within a few seconds).
bool resizeWindow(uint64_t window, int w, int h);

// Where the window's inside begins on the screen.
struct xPoint {
  int x = 0, y = 0;
};
std::optional<xPoint> windowOrigin(uint64_t window);

}  // namespace pelmora::cmd
