#pragma once

#include <memory>

#include "rec/capture.h"

namespace pelmora::rec {

// The capture layer on an X11 display (DISPLAY): top-level windows and their stacking, EWMH
// properties, Composite, XShm, XDamage and XRandR.
//
// Windows: the client windows at the top of the tree, found through WM_STATE inside a window
// manager's frames; `windowID` is the client's id, `frame` its area in root coordinates. A
// window's layer is 0 unless its type is a dock (20) or a notification (21), the desktop
// (far below), or it is override-redirect (101: menus and tooltips the window manager never
// sees). The owning application comes from WM_CLASS (bundle identifier through the class
// table) and _NET_WM_PID; without WM_CLASS there is none. Screens are the RandR monitors at a
// scale of 1.
//
// THREAD SAFETY: thread-safe; calls are serialised. Streams use connections of their own.
std::unique_ptr<CaptureLayer> makeX11Layer();

}  // namespace pelmora::rec
