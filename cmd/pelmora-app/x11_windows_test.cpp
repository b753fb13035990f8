#include "cmd/pelmora-app/x11_windows_test.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pelmora::cmd {

std::vector<xWindow> windowsTitled(const std::string& title) {
  std::vector<xWindow> out;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return out;
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
      char* name = nullptr;
      if (XFetchName(d, kids[i], &name) && name != nullptr) {
        if (title == name) out.push_back({kids[i], a.width, a.height});
        XFree(name);
      }
    }
    if (kids) XFree(kids);
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace pelmora::cmd
