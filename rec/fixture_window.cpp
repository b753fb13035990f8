// Test-only: a top-level window on the display in DISPLAY for the tests that run the recording
// helper. It takes its class and title from the command line, draws itself once or, with
// --animate, sixty times a second, and with --over <id> is placed at that window's top-left
// corner, above it. Once mapped it prints its window id (decimal) and a line break; it runs
// until it is ended by a signal.
//
//   rec-fixture-window [--class C] [--title T] [--geometry WxH+X+Y] [--animate] [--over ID]

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string cls;
  std::string title;
  int w = 640, h = 480, x = 0, y = 0;
  bool animate = false;
  Window over = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--class") {
      cls = next();
    } else if (a == "--title") {
      title = next();
    } else if (a == "--geometry") {
      std::sscanf(next().c_str(), "%dx%d+%d+%d", &w, &h, &x, &y);
    } else if (a == "--animate") {
      animate = true;
    } else if (a == "--over") {
      over = std::strtoul(next().c_str(), nullptr, 0);
    } else {
      std::fprintf(stderr, "rec-fixture-window: unknown argument %s\n", a.c_str());
      return 64;
    }
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "rec-fixture-window: no display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(d);
  if (over != 0) {
    Window child = 0;
    XTranslateCoordinates(d, over, root, 0, 0, &x, &y, &child);
  }
  XSetWindowAttributes swa{};
  swa.background_pixel = WhitePixel(d, DefaultScreen(d));
  swa.event_mask = ExposureMask | StructureNotifyMask;
  const Window win =
      XCreateWindow(d, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &swa);
  if (!cls.empty()) {
    std::string name = "rec-fixture-window";
    XClassHint hint{name.data(), cls.data()};
    XSetClassHint(d, win, &hint);
  }
  if (!title.empty()) {
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False),
                    XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
  }
  const long pid = ::getpid();
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // A window manager places the window where it was asked to.
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = w;
  hints.height = h;
  XSetWMNormalHints(d, win, &hints);
  XMapRaised(d, win);

  GC gc = XCreateGC(d, win, 0, nullptr);
  long frame = 0;
  auto draw = [&] {
    const unsigned long shade = static_cast<unsigned long>(frame * 3 % 256);
    XSetForeground(d, gc, 0x203040 + (shade << 8));
    XFillRectangle(d, win, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSetForeground(d, gc, 0xe0c020);
    XFillRectangle(d, win, gc, static_cast<int>(frame * 7 % (w > 40 ? w - 40 : 1)), h / 3, 40,
                   static_cast<unsigned>(h / 3));
    XFlush(d);
  };
  bool announced = false;
  const int fd = ConnectionNumber(d);
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify && !announced) {
        announced = true;
        draw();
        XSync(d, False);
        std::printf("%lu\n", win);
        std::fflush(stdout);
      } else if (e.type == Expose && e.xexpose.count == 0) {
        draw();
      }
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    timeval tv{0, 16'667};
    ::select(fd + 1, &fds, nullptr, nullptr, animate ? &tv : nullptr);
    if (animate) {
      ++frame;
      draw();
    }
  }
}
