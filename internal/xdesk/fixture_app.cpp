// Test-only: an app's window on the display in DISPLAY for the end-to-end tests of real input.
// The window has the given WM_CLASS and its own process id as _NET_WM_PID; it records, one line
// each, appended to the record file:
//
//   key <keysym>            a key pressed in it ("key a", "key ctrl+v")
//   button <n> <x> <y>      a button pressed in it, at screen coordinates
//   paste <text>            the CLIPBOARD text it took on Control-V
//
// Once mapped it prints its window id (decimal) and a line break; it runs until it is ended by
// a signal.
//
//   xdesk-fixture-app --class C --geometry WxH+X+Y --record FILE

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void record(const std::string& path, const std::string& line) {
  FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  std::string cls = "Fixture-app";
  std::string out;
  int w = 400, h = 300, x = 0, y = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--class") {
      cls = next();
    } else if (a == "--geometry") {
      std::sscanf(next().c_str(), "%dx%d+%d+%d", &w, &h, &x, &y);
    } else if (a == "--record") {
      out = next();
    } else {
      std::fprintf(stderr, "xdesk-fixture-app: unknown argument %s\n", a.c_str());
      return 64;
    }
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "xdesk-fixture-app: no display\n");
    return 2;
  }
  XSetWindowAttributes swa{};
  swa.background_pixel = WhitePixel(d, DefaultScreen(d));
  swa.event_mask = StructureNotifyMask | KeyPressMask | ButtonPressMask | PropertyChangeMask;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w),
                             static_cast<unsigned>(h), 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel | CWEventMask, &swa);
  std::string name = "fixture";
  XClassHint hint{name.data(), cls.data()};
  XSetClassHint(d, win, &hint);
  long pid = static_cast<long>(getpid());
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapRaised(d, win);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom into = XInternAtom(d, "FIXTURE_PASTE", False);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MapNotify && ev.xmap.window == win) {
      std::printf("%lu\n", win);
      std::fflush(stdout);
    } else if (ev.type == KeyPress) {
      KeySym sym = XLookupKeysym(&ev.xkey, 0);
      const char* s = XKeysymToString(sym);
      if (s == nullptr) continue;
      bool ctrl = (ev.xkey.state & ControlMask) != 0;
      if (std::strncmp(s, "Control", 7) == 0 || std::strncmp(s, "Shift", 5) == 0) continue;
      record(out, std::string("key ") + (ctrl ? "ctrl+" : "") + s);
      if (ctrl && sym == XK_v) XConvertSelection(d, clipboard, utf8, into, win, ev.xkey.time);
    } else if (ev.type == ButtonPress) {
      record(out, "button " + std::to_string(ev.xbutton.button) + " " +
                      std::to_string(ev.xbutton.x_root) + " " + std::to_string(ev.xbutton.y_root));
    } else if (ev.type == SelectionNotify && ev.xselection.requestor == win) {
      std::string text;
      if (ev.xselection.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, win, into, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                               &items, &after, &data) == Success &&
            data != nullptr) {
          text.assign(reinterpret_cast<char*>(data), items);
          XFree(data);
        }
      }
      record(out, "paste " + text);
    }
  }
}
