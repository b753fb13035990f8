#pragma once

// The pieces of Xlib the layer's connections share: opening one whose loss never ends the
// program, a trap for the errors of one's own requests, and property reads.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/xdesk/xlib.h"

namespace pelmora::xdesk {

// One connection to the X server, used by one thread at a time. A connection that is lost is
// marked dead (Xlib is kept from ending the program) and every later use fails.
class conn {
 public:
  // Opens the display by name (DISPLAY when empty).
  static base::Result<std::unique_ptr<conn>> open(const std::string& name);
  ~conn();
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  Display* dpy() const { return d_; }
  Window root() const { return DefaultRootWindow(d_); }
  bool dead() const { return dead_->load(); }
  // The atom of the name, made when missing.
  Atom atom(const std::string& name);
  std::string atomName(Atom a);

 private:
  conn(Display* d, std::shared_ptr<std::atomic<bool>> dead) : d_(d), dead_(std::move(dead)) {}
  Display* d_;
  std::shared_ptr<std::atomic<bool>> dead_;
  std::map<std::string, Atom> atoms_;
};

// Catches the errors of the requests the calling thread makes on one display from now on.
class errorTrap {
 public:
  explicit errorTrap(Display* d);
  ~errorTrap();
  errorTrap(const errorTrap&) = delete;
  errorTrap& operator=(const errorTrap&) = delete;
  // Waits for the server to handle every request so far; the first error code, 0 for none.
  int sync();

 private:
  friend int onError(Display*, XErrorEvent*);
  Display* d_;
  unsigned long first_;
  int code_ = 0;
  errorTrap* outer_;
};

struct property {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  std::string bytes;  // format 32 items as longs, as Xlib gives them
};

// The whole property (deleting it after the read with `remove`); none when missing.
std::optional<property> readProperty(Display* d, Window w, Atom name, bool remove = false);
// The 32-bit items of a property of this type.
std::optional<std::vector<unsigned long>> readLongs(Display* d, Window w, Atom name, Atom type);

}  // namespace pelmora::xdesk
