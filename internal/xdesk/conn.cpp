#include "internal/xdesk/conn.h"

#include <mutex>

namespace pelmora::xdesk {

namespace {

void onLost(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

int onIOError(Display*) { return 0; }

}  // namespace

base::Result<std::unique_ptr<conn>> conn::open(const std::string& name) {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(xprop::onError);
    XSetIOErrorHandler(onIOError);
  });
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (d == nullptr) return base::Fail("cannot open the display");
  auto dead = std::make_shared<std::atomic<bool>>(false);
  // A lost connection is marked instead of ending the program.
  XSetIOErrorExitHandler(d, onLost, dead.get());
  return std::unique_ptr<conn>(new conn(d, std::move(dead)));
}

conn::~conn() { XCloseDisplay(d_); }

Atom conn::atom(const std::string& name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  Atom a = XInternAtom(d_, name.c_str(), False);
  atoms_.emplace(name, a);
  return a;
}

std::string conn::atomName(Atom a) {
  if (a == None) return {};
  xprop::errorTrap trap(d_);
  char* n = XGetAtomName(d_, a);
  if (n == nullptr) return {};
  std::string out(n);
  XFree(n);
  return out;
}

}  // namespace pelmora::xdesk
