#include "internal/xdesk/layer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <set>
#include <vector>

#include "internal/wmclass/wmclass.h"
#include "internal/xdesk/clipboard.h"
#include "internal/xdesk/conn.h"

namespace pelmora::xdesk {

namespace {

using desktop::FrontInfo;
using desktop::PointOwner;

// One top-level window as the probes see it.
struct topWindow {
  Window frame = None;   // the child of the root
  Window client = None;  // the window with WM_CLASS inside it (or itself); None when none
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

std::optional<std::string> classOf(Display* d, Window w) {
  xprop::errorTrap trap(d);
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint) == 0) return std::nullopt;
  std::string cls = hint.res_class != nullptr ? hint.res_class : "";
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return cls;
}

int64_t pidOf(conn& c, Window w) {
  auto v = xprop::readLongs(c.dpy(), w, c.atom("_NET_WM_PID"), XA_CARDINAL);
  return v && !v->empty() ? static_cast<int64_t>((*v)[0]) : 0;
}

std::vector<Window> childrenOf(Display* d, Window w) {
  xprop::errorTrap trap(d);
  Window root = None, parent = None;
  Window* kids = nullptr;
  unsigned int n = 0;
  std::vector<Window> out;
  if (XQueryTree(d, w, &root, &parent, &kids, &n) != 0 && kids != nullptr) {
    out.assign(kids, kids + n);
  }
  if (kids != nullptr) XFree(kids);
  return out;
}

// The window carrying WM_CLASS at or below `w` (a window manager's frame holds its client a
// level or two down).
Window clientOf(Display* d, Window w, int depth = 3) {
  if (classOf(d, w)) return w;
  if (depth == 0) return None;
  for (Window k : childrenOf(d, w)) {
    if (Window c = clientOf(d, k, depth - 1); c != None) return c;
  }
  return None;
}

// The root's children, top of the stack first.
std::vector<topWindow> topWindows(conn& c) {
  std::vector<topWindow> out;
  auto kids = childrenOf(c.dpy(), c.root());
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
    xprop::errorTrap trap(c.dpy());
    XWindowAttributes a{};
    if (XGetWindowAttributes(c.dpy(), *it, &a) == 0) continue;
    topWindow t{.frame = *it,
                .x = a.x,
                .y = a.y,
                .width = a.width,
                .height = a.height,
                .viewable = a.map_state == IsViewable && a.c_class == InputOutput};
    if (t.viewable) t.client = clientOf(c.dpy(), *it);
    out.push_back(t);
  }
  return out;
}

// Whether a window manager announces itself (EWMH).
bool wmRunning(conn& c) {
  Atom check = c.atom("_NET_SUPPORTING_WM_CHECK");
  auto w = xprop::readLongs(c.dpy(), c.root(), check, XA_WINDOW);
  if (!w || w->empty() || (*w)[0] == 0) return false;
  auto self = xprop::readLongs(c.dpy(), (*w)[0], check, XA_WINDOW);
  return self && !self->empty() && (*self)[0] == (*w)[0];
}

// The top-level client holding the input focus, when no window manager says which is active.
Window focusClient(conn& c) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(c.dpy(), &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == c.root()) return None;
  Window w = focus;
  for (int i = 0; i < 64; ++i) {
    xprop::errorTrap trap(c.dpy());
    Window root = None, parent = None;
    Window* kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(c.dpy(), w, &root, &parent, &kids, &n) == 0) return None;
    if (kids != nullptr) XFree(kids);
    if (parent == root || parent == None) break;
    w = parent;
  }
  return clientOf(c.dpy(), w);
}

Window activeClient(conn& c) {
  if (wmRunning(c)) {
    auto a = xprop::readLongs(c.dpy(), c.root(), c.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    if (!a || a->empty() || (*a)[0] == 0) return None;
    return clientOf(c.dpy(), (*a)[0]);
  }
  return focusClient(c);
}

std::string bundleOf(const std::string& cls) {
  auto id = wmclass::BundleID(cls);
  return id ? std::string(*id) : std::string();
}

}  // namespace

base::Result<std::shared_ptr<Layer>> Layer::Open(const std::string& display) {
  std::shared_ptr<Layer> l(new Layer());
  auto probe = conn::open(display);
  if (!probe) return std::unexpected(probe.error());
  l->probe_ = std::move(*probe);
  auto idle = conn::open(display);
  if (!idle) return std::unexpected(idle.error());
  l->idleConn_ = std::move(*idle);

  Display* d = l->idleConn_->dpy();
  int event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &l->xiOpcode_, &event, &error)) {
    return base::Fail("the display has no XInput extension");
  }
  int major = 2, minor = 0;
  if (XIQueryVersion(d, &major, &minor) != Success) {
    return base::Fail("the display has no XInput 2");
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawButtonPress);
  XIEventMask mask{.deviceid = XIAllMasterDevices, .mask_len = sizeof bits, .mask = bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  XSync(d, False);

  auto clip = clipboard::open(display);
  if (!clip) return std::unexpected(clip.error());
  l->clip_ = std::move(*clip);

  l->stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->stopFd_ < 0) return base::Fail("eventfd failed");
  l->started_ = base::SteadyClock::now();
  Layer* self = l.get();  // the listener is joined before the layer goes
  if (!l->tasks_.Go([self] { self->listen(); })) return base::Fail("cannot start the listener");
  return l;
}

Layer::~Layer() {
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
  }
  tasks_.Wait();
  if (stopFd_ >= 0) close(stopFd_);
}

void Layer::listen() {
  Display* d = idleConn_->dpy();
  pollfd fds[2] = {{.fd = ConnectionNumber(d), .events = POLLIN, .revents = 0},
                   {.fd = stopFd_, .events = POLLIN, .revents = 0}};
  for (;;) {
    while (!idleConn_->dead() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != GenericEvent || ev.xcookie.extension != xiOpcode_) continue;
      if (!XGetEventData(d, &ev.xcookie)) continue;
      bool human = false;
      if (ev.xcookie.evtype == XI_RawKeyPress) {
        human = true;
      } else if (ev.xcookie.evtype == XI_RawButtonPress) {
        auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
        // Buttons 4 to 7 are the wheel: scrolling is not a person at the keys.
        human = raw->detail < 4 || raw->detail > 7;
      }
      XFreeEventData(d, &ev.xcookie);
      if (human) {
        std::lock_guard lk(idleMu_);
        lastHuman_ = base::SteadyClock::now();
      }
      ++seen_;
    }
    if (idleConn_->dead()) return;
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
  }
}

base::Result<base::Duration> Layer::HumanIdle() {
  if (idleConn_->dead()) return base::Fail("the connection to the display was lost");
  std::lock_guard lk(idleMu_);
  base::TimePoint last = lastHuman_.value_or(started_);
  return base::SteadyClock::now() - last;
}

base::Result<FrontInfo> Layer::Front() {
  std::lock_guard lk(mu_);
  conn& c = *probe_;
  if (c.dead()) return base::Fail("the connection to the display was lost");
  FrontInfo f;
  if (Window w = activeClient(c); w != None) {
    f.PID = pidOf(c, w);
    f.Name = classOf(c.dpy(), w).value_or("");
    f.BundleID = bundleOf(f.Name);
  }
  std::set<std::string> seen;
  for (const topWindow& t : topWindows(c)) {
    if (!t.viewable || t.width < 2 || t.height < 2 || t.client == None) continue;
    std::string owner = classOf(c.dpy(), t.client).value_or("");
    if (seen.insert(owner).second) f.Owners.push_back(owner);
  }
  if (c.dead()) return base::Fail("the connection to the display was lost");
  return f;
}

base::Result<PointOwner> Layer::PointAt(double x, double y) {
  std::lock_guard lk(mu_);
  conn& c = *probe_;
  if (c.dead()) return base::Fail("the connection to the display was lost");
  for (const topWindow& t : topWindows(c)) {
    if (!t.viewable) continue;
    if (x < t.x || x >= t.x + t.width || y < t.y || y >= t.y + t.height) continue;
    if (t.client == None) return PointOwner{};
    return PointOwner{.PID = pidOf(c, t.client), .Owner = classOf(c.dpy(), t.client).value_or("")};
  }
  return PointOwner{};
}

base::Status Layer::Activate(const FrontInfo& app) {
  if (app.PID <= 0) return base::Fail("no app");
  std::lock_guard lk(mu_);
  conn& c = *probe_;
  if (c.dead()) return base::Fail("the connection to the display was lost");
  if (Window w = activeClient(c); w != None && pidOf(c, w) == app.PID) return {};  // already
  // The app's topmost window; none: the app is gone.
  Window target = None;
  for (const topWindow& t : topWindows(c)) {
    if (t.client == None || pidOf(c, t.client) != app.PID) continue;
    std::string cls = classOf(c.dpy(), t.client).value_or("");
    if (!app.BundleID.empty() && bundleOf(cls) != app.BundleID) return {};  // another app now
    target = t.client;
    break;
  }
  if (target == None) return {};  // gone
  xprop::errorTrap trap(c.dpy());
  if (wmRunning(c)) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = target;
    ev.xclient.message_type = c.atom("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // a pager: the request stands for the person's choice
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(c.dpy(), c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  } else {
    XRaiseWindow(c.dpy(), target);
    XSetInputFocus(c.dpy(), target, RevertToParent, CurrentTime);
  }
  if (trap.sync() != 0) return base::Fail("the app was not brought back to the front");
  return {};
}

}  // namespace pelmora::xdesk
