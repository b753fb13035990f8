#pragma once

// Xlib and the extensions the layer uses, in one place. Xlib's macros `Bool` and `Status`
// would rename members of our own headers (json's Writer::Bool, base::Status), so they are
// undone here, once every X header has been read; Xlib's functions keep their int answers.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#undef Bool
#undef Status
