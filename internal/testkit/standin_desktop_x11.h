#pragma once

// The stand-in automation engine's X11 mode, on while the marker "x11" is in the stand-in
// folder: a few tools act on the display in DISPLAY instead of answering from rules. The windows
// are the root's mapped children with WM_CLASS (the class is the app's name, _NET_WM_PID its
// process); real input goes out through XTest.
//
//   desktop_list_windows  {"app"}             the app's windows (id, app_name, pid, bounds, ...)
//   desktop_focus_window  {"app","window_id"} raises the window and gives it the input focus
//   desktop_type (headed) {"text"}            the text as key presses into the focused window
//   desktop_press (headed) {"combo"}          "cmd+v" and the like; cmd is Control here
//   desktop_click (headed)                    a click in the middle of the focused window
//   desktop_mouse_click   {"xy": "x,y"}       a click at that point

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace pelmora::testkit::standinx11 {

// The tools/call result of `tool` done on the display; nullopt when the tool is not one of
// those above (or not headed where it must be), so the usual answer is given.
std::optional<std::string> Answer(std::string_view tool,
                                  const std::optional<base::json::Value>& args, bool headed);

}  // namespace pelmora::testkit::standinx11
