#pragma once

// The pieces of Xlib the X11 layer shares: a connection with its atoms, quiet error handling
// and text properties. The error trap and the other property reads are the shared ones
// (internal/xprop).

#include <X11/Xlib.h>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/xprop/xprop.h"
#include "rec/platform_error.h"

namespace pelmora::rec {

// Installs the process's X error handlers (once): protocol errors are kept for an error trap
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

// A text property as UTF-8: UTF8_STRING as it is, STRING from Latin-1, COMPOUND_TEXT through
// Xlib; up to the first NUL, invalid bytes replaced. nullopt when the window has no such
// property.
std::optional<std::string> readText(XConnection& x, Window w, Atom name);

}  // namespace pelmora::rec
