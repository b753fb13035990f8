#pragma once

// The layer's connection to the X server: one whose loss never ends the program. The error trap
// and property reads are the shared ones (internal/xprop).

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/xdesk/xlib.h"
#include "internal/xprop/xprop.h"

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

}  // namespace pelmora::xdesk
