#pragma once

// The pieces of Xlib both X11 layers share: a trap for the errors of one's own requests, and
// whole-property reads.

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

namespace pelmora::xprop {

// The process's X error handler, for XSetErrorHandler: an error goes to the innermost trap the
// calling thread set on its display, and is dropped (never printed) when there is none: it is
// of a window that went away meanwhile.
int onError(Display* d, XErrorEvent* e);

// Catches the errors of the requests the calling thread makes on one display from now on.
// Traps nest; the innermost one of the thread catches.
class errorTrap {
 public:
  explicit errorTrap(Display* d);
  ~errorTrap();
  errorTrap(const errorTrap&) = delete;
  errorTrap& operator=(const errorTrap&) = delete;
  // Waits until the server has handled every request so far; the code of the first error
  // since the trap was set, 0 when there was none.
  int sync();

 private:
  friend int onError(Display*, XErrorEvent*);
  Display* d_;
  unsigned long first_;
  int code_ = 0;
  errorTrap* outer_;
};

// A property as read: its type, format and items (format 32 items are longs, as Xlib gives
// them).
struct property {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  std::string bytes;
};

// The whole property, deleted after the read with `remove`; none when the window has none (or
// is gone).
std::optional<property> readProperty(Display* d, Window w, Atom name, bool remove = false);

// The items of a format-32 property of the given type; none when it is missing or of another
// type or format.
std::optional<std::vector<unsigned long>> readLongs(Display* d, Window w, Atom name, Atom type);

}  // namespace pelmora::xprop
