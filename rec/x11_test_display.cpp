#include "rec/x11_test_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdexcept>

namespace pelmora::rec {

namespace {
::Display* dpy(void* d) { return static_cast<::Display*>(d); }
Atom atom(void* d, const std::string& name) { return XInternAtom(dpy(d), name.c_str(), False); }
}  // namespace

TestDisplay::TestDisplay() : d_(XOpenDisplay(nullptr)) {
  if (d_ == nullptr) throw std::runtime_error("cannot open the display");
}

TestDisplay::~TestDisplay() { XCloseDisplay(dpy(d_)); }

unsigned long TestDisplay::root() const { return DefaultRootWindow(dpy(d_)); }
int TestDisplay::rootWidth() const { return DisplayWidth(dpy(d_), DefaultScreen(dpy(d_))); }
int TestDisplay::rootHeight() const { return DisplayHeight(dpy(d_), DefaultScreen(dpy(d_))); }

unsigned long TestDisplay::create(const WindowSpec& s) {
  ::Display* d = dpy(d_);
  XSetWindowAttributes swa{};
  swa.background_pixel = s.rgb;
  swa.override_redirect = s.overrideRedirect ? True : False;
  const Window w = XCreateWindow(d, root(), s.x, s.y, static_cast<unsigned>(s.w),
                                 static_cast<unsigned>(s.h), 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWBackPixel | CWOverrideRedirect, &swa);
  if (s.cls) {
    std::string name = "test";
    std::string cls = *s.cls;
    XClassHint hint{name.data(), cls.data()};
    XSetClassHint(d, w, &hint);
  }
  auto text = [&](const char* prop, Atom type, const std::string& v) {
    XChangeProperty(d, w, atom(d_, prop), type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
  };
  if (s.netName) text("_NET_WM_NAME", atom(d_, "UTF8_STRING"), *s.netName);
  if (s.wmName) text("WM_NAME", XA_STRING, *s.wmName);
  if (s.pid) {
    const long v = *s.pid;
    XChangeProperty(d, w, atom(d_, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&v), 1);
  }
  if (s.type) {
    const long v = static_cast<long>(atom(d_, *s.type));
    XChangeProperty(d, w, atom(d_, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&v), 1);
  }
  if (s.opacity) {
    const long v = static_cast<long>(*s.opacity * 4294967295.0);
    XChangeProperty(d, w, atom(d_, "_NET_WM_WINDOW_OPACITY"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&v), 1);
  }
  if (!s.states.empty()) {
    std::vector<long> v;
    for (const auto& st : s.states) v.push_back(static_cast<long>(atom(d_, st)));
    XChangeProperty(d, w, atom(d_, "_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
  }
  if (s.map) XMapRaised(d, w);
  XSync(d, False);
  return w;
}

void TestDisplay::map(unsigned long w) {
  XMapWindow(dpy(d_), w);
  XSync(dpy(d_), False);
}
void TestDisplay::unmap(unsigned long w) {
  XUnmapWindow(dpy(d_), w);
  XSync(dpy(d_), False);
}
void TestDisplay::destroy(unsigned long w) {
  XDestroyWindow(dpy(d_), w);
  XSync(dpy(d_), False);
}
void TestDisplay::raise(unsigned long w) {
  XRaiseWindow(dpy(d_), w);
  XSync(dpy(d_), False);
}

void TestDisplay::fill(unsigned long w, unsigned long rgb) {
  ::Display* d = dpy(d_);
  GC gc = XCreateGC(d, w, 0, nullptr);
  XSetForeground(d, gc, rgb);
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  XFillRectangle(d, w, gc, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height));
  XFreeGC(d, gc);
  XSync(d, False);
}

void TestDisplay::iconify(unsigned long w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = atom(d_, "WM_CHANGE_STATE");
  e.xclient.format = 32;
  e.xclient.data.l[0] = IconicState;
  XSendEvent(dpy(d_), root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(dpy(d_), False);
}

bool TestDisplay::viewable(unsigned long w) const {
  XWindowAttributes a{};
  return XGetWindowAttributes(dpy(d_), w, &a) != 0 && a.map_state == IsViewable;
}

std::vector<std::string> TestDisplay::states(unsigned long w) const {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::string> out;
  XGetWindowProperty(dpy(d_), w, atom(d_, "_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type, &format,
                     &n, &after, &data);
  for (unsigned long i = 0; data != nullptr && i < n; ++i) {
    char* name = XGetAtomName(dpy(d_), reinterpret_cast<Atom*>(data)[i]);
    out.emplace_back(name);
    XFree(name);
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::optional<unsigned long> TestDisplay::rootWindow(const std::string& property) const {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(dpy(d_), root(), atom(d_, property), 0, 1, False, XA_WINDOW, &type, &format,
                     &n, &after, &data);
  std::optional<unsigned long> v;
  if (data != nullptr && n == 1) v = *reinterpret_cast<unsigned long*>(data);
  if (data != nullptr) XFree(data);
  return v;
}

unsigned long TestDisplay::inputFocus() const {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy(d_), &focus, &revert);
  return focus;
}

std::vector<unsigned long> TestDisplay::stacking() const {
  Window r = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  std::vector<unsigned long> out;
  if (XQueryTree(dpy(d_), root(), &r, &parent, &children, &n) != 0 && children != nullptr) {
    out.assign(children, children + n);
  }
  if (children != nullptr) XFree(children);
  return out;
}

}  // namespace pelmora::rec
