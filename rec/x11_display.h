#pragma once

// The pieces of Xlib the X11 layer shares: a connection with its atoms, quiet error handling
// with a trap for the errors of one's own requests, and property reads.

#include <X11/Xlib.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rec/platform_error.h"

namespace pelmora::rec {

// Installs the process's X error handlers (once): protocol errors are kept for an XErrorTrap
// or dropped, never printed; a lost connection ends the helper with a capture error.
void installXErrorHandlers();

// A connection to the X server named by DISPLAY. Used by one thread at a time.
class XConnection {
 public:
  static std::expected<std::unique_ptr<XConnection>, PlatformError> Open();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  // The atom of the name, made when missing; looked up once per connection.
  Atom atom(const std::string& name);

 private:
  explicit XConnection(Display* d) : display_(d) {}
  Display* display_;
  std::map<std::string, Atom> atoms_;
};

// Catches the errors of the requests the calling thread makes on one display from now on.
// Traps nest; the innermost one of the thread catches.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits until the server has handled every request so far; the code of the first error
  // since the trap was set, 0 when there was none.
  int sync();

 private:
  friend int onXError(Display*, XErrorEvent*);
  Display* display_;
  unsigned long first_serial_;
  int code_ = 0;
  XErrorTrap* outer_;
};

// A property as read: its type, format and items (format 32 items are longs, as Xlib gives
// them).
struct XProperty {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  std::vector<unsigned char> bytes;
};

// The whole property; nullopt when the window has none (or is gone).
std::optional<XProperty> readProperty(Display* d, Window w, Atom name);

// The items of a format-32 property of the given type; nullopt when it is missing or of
// another type or format.
std::optional<std::vector<unsigned long>> readLongs(Display* d, Window w, Atom name, Atom type);

// A text property as UTF-8: UTF8_STRING as it is, STRING from Latin-1, COMPOUND_TEXT through
// Xlib; up to the first NUL, invalid bytes replaced. nullopt when the window has no such
// property.
std::optional<std::string> readText(XConnection& x, Window w, Atom name);

}  // namespace pelmora::rec
