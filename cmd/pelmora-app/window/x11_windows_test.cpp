#include "cmd/pelmora-app/window/x11_windows_test.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

namespace pelmora::cmd {
namespace {

// A window may go away between the listing and the look at it: such errors are the answer
// "not there", never the end of the test process (Xlib's default).
Display* openDisplay() {
  static const bool once = [] {
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    return true;
  }();
  (void)once;
  return XOpenDisplay(nullptr);
}

}  // namespace

std::vector<xWindow> windowsTitled(const std::string& title) {
  std::vector<xWindow> out;
  Display* d = openDisplay();
  if (d == nullptr) return out;
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
      char* name = nullptr;
      if (XFetchName(d, kids[i], &name) && name != nullptr) {
        if (title == name) out.push_back({kids[i], a.width, a.height, a.x, a.y});
        XFree(name);
      }
    }
    if (kids) XFree(kids);
  }
  XCloseDisplay(d);
  return out;
}

bool sendKey(uint64_t window, const char* key, bool ctrl) {
  Display* d = openDisplay();
  if (d == nullptr) return false;
  int ev, err, major, minor;
  const KeySym sym = XStringToKeysym(key);
  bool ok = sym != NoSymbol && XTestQueryExtension(d, &ev, &err, &major, &minor);
  if (ok) {
    // Typed into the window: it takes the focus first.
    XSetInputFocus(d, static_cast<Window>(window), RevertToParent, CurrentTime);
    const KeyCode code = XKeysymToKeycode(d, sym);
    // Keys that need Shift on this keyboard ("plus") are typed with it.
    const bool shift = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
    std::vector<KeyCode> held;
    if (ctrl) held.push_back(XKeysymToKeycode(d, XK_Control_L));
    if (shift) held.push_back(XKeysymToKeycode(d, XK_Shift_L));
    for (KeyCode k : held) XTestFakeKeyEvent(d, k, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    for (auto it = held.rbegin(); it != held.rend(); ++it)
      XTestFakeKeyEvent(d, *it, False, CurrentTime);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return ok;
}

bool resizeWindow(uint64_t window, int w, int h) {
  Display* d = openDisplay();
  if (d == nullptr) return false;
  XResizeWindow(d, static_cast<Window>(window), static_cast<unsigned>(w), static_cast<unsigned>(h));
  XSync(d, False);
  bool done = false;
  for (int i = 0; i < 100 && !done; ++i) {
    XWindowAttributes a;
    done =
        XGetWindowAttributes(d, static_cast<Window>(window), &a) && a.width == w && a.height == h;
    if (!done) usleep(50000);
  }
  XCloseDisplay(d);
  return done;
}

std::optional<xPoint> windowOrigin(uint64_t window) {
  Display* d = openDisplay();
  if (d == nullptr) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  const bool ok = XTranslateCoordinates(d, static_cast<Window>(window), DefaultRootWindow(d), 0, 0,
                                        &x, &y, &child);
  XCloseDisplay(d);
  if (!ok) return std::nullopt;
  return xPoint{x, y};
}

}  // namespace pelmora::cmd
