#include "internal/xdesk/fixture_display.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <stdexcept>

#include "internal/xdesk/xlib.h"

namespace pelmora::xdesk {

namespace {
Display* D(void* d) { return static_cast<Display*>(d); }
}  // namespace

fixtureDisplay::fixtureDisplay() : d_(XOpenDisplay(nullptr)) {
  if (d_ == nullptr) throw std::runtime_error("no display");
}

fixtureDisplay::~fixtureDisplay() { XCloseDisplay(D(d_)); }

unsigned long fixtureDisplay::window(int x, int y, int w, int h, const std::string& cls, long pid) {
  Display* d = D(d_);
  Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w),
                                   static_cast<unsigned>(h), 0, 0, 0xffffff);
  std::string name = "fixture";
  XClassHint hint{name.data(), const_cast<char*>(cls.c_str())};
  XSetClassHint(d, win, &hint);
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XSelectInput(d, win, StructureNotifyMask);
  XMapRaised(d, win);
  // Wait until the server has mapped it.
  XEvent ev;
  do {
    XWindowEvent(d, win, StructureNotifyMask, &ev);
  } while (ev.type != MapNotify);
  XSync(d, False);
  return win;
}

void fixtureDisplay::destroy(unsigned long w) {
  XDestroyWindow(D(d_), w);
  XSync(D(d_), False);
}

void fixtureDisplay::focus(unsigned long w) {
  XSetInputFocus(D(d_), w, RevertToParent, CurrentTime);
  XSync(D(d_), False);
}

unsigned long fixtureDisplay::focused() const {
  Window w = None;
  int revert = 0;
  XGetInputFocus(D(d_), &w, &revert);
  return w;
}

void fixtureDisplay::key() {
  Display* d = D(d_);
  KeyCode k = XKeysymToKeycode(d, XK_a);
  XTestFakeKeyEvent(d, k, True, CurrentTime);
  XTestFakeKeyEvent(d, k, False, CurrentTime);
  XSync(d, False);
}

void fixtureDisplay::wheel() {
  Display* d = D(d_);
  XTestFakeButtonEvent(d, 4, True, CurrentTime);
  XTestFakeButtonEvent(d, 4, False, CurrentTime);
  XSync(d, False);
}

void fixtureDisplay::motion(int x, int y) {
  XTestFakeMotionEvent(D(d_), -1, x, y, CurrentTime);
  XSync(D(d_), False);
}

}  // namespace pelmora::xdesk
