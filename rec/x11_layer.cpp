#include "rec/x11_layer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include "rec/x11_display.h"
#include "rec/x11_stream.h"

namespace pelmora::rec {

class X11Layer : public CaptureLayer {
 public:
  X11Layer();
  ~X11Layer() override;

  std::expected<ShareableContent, PlatformError> shareableContent() override;
  std::optional<std::vector<WindowListEntry>> windowList(uint32_t options,
                                                         uint32_t windowID) override;
  bool accessibilityTrusted() override;
  std::optional<std::vector<AXWindow>> applicationWindows(int32_t pid) override;
  void unminimize(uint32_t windowID) override;
  bool raise(uint32_t windowID) override;
  void activate(uint32_t windowID) override;
  std::vector<Screen> screens() override;
  std::optional<Screen> mainScreen() override;
  std::expected<std::unique_ptr<Stream>, PlatformError> makeStream(
      const ShareableWindow& window, const StreamConfiguration& config,
      std::shared_ptr<StreamDelegate> delegate) override;

 private:
  struct TopLevel {
    Window top;                 // the child of the root
    Window client;              // the application's window (the top itself without a frame)
    XWindowAttributes attrs{};  // of the top
  };
  // Connects when needed; nullptr without a display.
  XConnection* connection(PlatformError* error = nullptr);
  // The children of the root with their clients, bottom to top.
  std::vector<TopLevel> topLevels(XConnection& x);
  Window clientOf(XConnection& x, Window top);
  std::optional<Window> topOf(XConnection& x, Window w);
  int64_t layerOf(XConnection& x, const TopLevel& t);
  std::optional<double> alphaOf(XConnection& x, const TopLevel& t);
  std::optional<Rect> frameOf(XConnection& x, Window w);
  std::optional<int32_t> pidOf(XConnection& x, Window w);
  bool wmSupports(XConnection& x, Atom what);

  std::mutex mu_;
  std::unique_ptr<XConnection> x_;
};

namespace {

// How deep a window manager's frames may hide the client window.
constexpr int kFrameDepth = 3;

// The children of a window, bottom to top; empty when it has none or is gone.
std::vector<Window> childrenOf(Display* d, Window w) {
  xprop::errorTrap trap(d);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  std::vector<Window> out;
  if (XQueryTree(d, w, &root, &parent, &children, &n) != 0 && children != nullptr) {
    out.assign(children, children + n);
  }
  if (children != nullptr) XFree(children);
  return out;
}

void sendToRoot(XConnection& x, Window about, Atom type, std::initializer_list<long> data) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = about;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  size_t i = 0;
  for (long v : data) e.xclient.data.l[i++] = v;
  XSendEvent(x.display(), x.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

// Requests from a tool acting for the person, which window managers grant more readily than
// an application's own.
constexpr long kSourcePager = 2;

}  // namespace

X11Layer::X11Layer() = default;
X11Layer::~X11Layer() = default;

XConnection* X11Layer::connection(PlatformError* error) {
  if (!x_) {
    auto c = XConnection::Open();
    if (!c) {
      if (error != nullptr) *error = c.error();
      return nullptr;
    }
    x_ = std::move(*c);
  }
  return x_.get();
}

Window X11Layer::clientOf(XConnection& x, Window top) {
  Display* d = x.display();
  const Atom wmState = x.atom("WM_STATE");
  std::deque<std::pair<Window, int>> todo{{top, 0}};
  while (!todo.empty()) {
    auto [w, depth] = todo.front();
    todo.pop_front();
    if (xprop::readProperty(d, w, wmState)) return w;
    if (depth == kFrameDepth) continue;
    for (Window c : childrenOf(d, w)) todo.emplace_back(c, depth + 1);
  }
  return top;
}

std::vector<X11Layer::TopLevel> X11Layer::topLevels(XConnection& x) {
  Display* d = x.display();
  std::vector<TopLevel> out;
  for (Window w : childrenOf(d, x.root())) {
    TopLevel t{w, w, {}};
    xprop::errorTrap trap(d);
    if (XGetWindowAttributes(d, w, &t.attrs) == 0) continue;
    if (t.attrs.c_class == InputOnly) continue;
    // Menus and tooltips have no client inside.
    t.client = t.attrs.override_redirect ? w : clientOf(x, w);
    out.push_back(t);
  }
  return out;
}

std::optional<Window> X11Layer::topOf(XConnection& x, Window w) {
  Display* d = x.display();
  for (;;) {
    xprop::errorTrap trap(d);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    const Status ok = XQueryTree(d, w, &root, &parent, &children, &n);
    if (children != nullptr) XFree(children);
    if (ok == 0 || parent == 0) return std::nullopt;
    if (parent == root) return w;
    w = parent;
  }
}

int64_t X11Layer::layerOf(XConnection& x, const TopLevel& t) {
  if (t.attrs.override_redirect) return kPopUpLayer;
  auto types = xprop::readLongs(x.display(), t.client, x.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
  if (!types) return 0;
  for (unsigned long type : *types) {
    if (type == x.atom("_NET_WM_WINDOW_TYPE_DESKTOP")) return kDesktopLayer;
    if (type == x.atom("_NET_WM_WINDOW_TYPE_DOCK")) return kDockLayer;
    if (type == x.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION")) return kNotificationLayer;
  }
  return 0;
}

std::optional<double> X11Layer::alphaOf(XConnection& x, const TopLevel& t) {
  const Atom opacity = x.atom("_NET_WM_WINDOW_OPACITY");
  // Compositing window managers copy it onto their frame; the client's counts without one.
  auto v = xprop::readLongs(x.display(), t.top, opacity, XA_CARDINAL);
  if (!v || v->empty()) v = xprop::readLongs(x.display(), t.client, opacity, XA_CARDINAL);
  if (!v || v->empty()) return std::nullopt;
  return static_cast<double>(v->front()) / 4294967295.0;
}

std::optional<Rect> X11Layer::frameOf(XConnection& x, Window w) {
  Display* d = x.display();
  xprop::errorTrap trap(d);
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, w, &a) == 0) return std::nullopt;
  int rx = 0;
  int ry = 0;
  Window child = 0;
  if (XTranslateCoordinates(d, w, x.root(), 0, 0, &rx, &ry, &child) == 0) return std::nullopt;
  return Rect{static_cast<double>(rx), static_cast<double>(ry), static_cast<double>(a.width),
              static_cast<double>(a.height)};
}

std::optional<int32_t> X11Layer::pidOf(XConnection& x, Window w) {
  auto v = xprop::readLongs(x.display(), w, x.atom("_NET_WM_PID"), XA_CARDINAL);
  if (!v || v->empty() || v->front() > static_cast<unsigned long>(INT32_MAX)) return std::nullopt;
  return static_cast<int32_t>(v->front());
}

bool X11Layer::wmSupports(XConnection& x, Atom what) {
  Display* d = x.display();
  const Atom checkAtom = x.atom("_NET_SUPPORTING_WM_CHECK");
  auto check = xprop::readLongs(d, x.root(), checkAtom, XA_WINDOW);
  if (!check || check->empty()) return false;
  // A window manager that went away leaves the property behind, pointing at nothing.
  auto self = xprop::readLongs(d, check->front(), checkAtom, XA_WINDOW);
  if (!self || self->empty() || self->front() != check->front()) return false;
  auto supported = xprop::readLongs(d, x.root(), x.atom("_NET_SUPPORTED"), XA_ATOM);
  return supported && std::find(supported->begin(), supported->end(), what) != supported->end();
}

namespace {

std::optional<std::string> titleOf(XConnection& x, Window w) {
  if (auto t = readText(x, w, x.atom("_NET_WM_NAME"))) return t;
  return readText(x, w, XA_WM_NAME);
}

}  // namespace

std::expected<ShareableContent, PlatformError> X11Layer::shareableContent() {
  std::lock_guard lk(mu_);
  PlatformError error;
  XConnection* x = connection(&error);
  if (x == nullptr) return std::unexpected(error);
  Display* d = x->display();
  ShareableContent content;
  auto tops = topLevels(*x);
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    auto frame = frameOf(*x, it->client);
    if (!frame) continue;  // gone meanwhile
    ShareableWindow w;
    w.windowID = static_cast<uint32_t>(it->client);
    w.title = titleOf(*x, it->client);
    w.frame = *frame;
    w.windowLayer = layerOf(*x, *it);
    XClassHint hint{};
    xprop::errorTrap trap(d);
    if (XGetClassHint(d, it->client, &hint) != 0) {
      RunningApplication app;
      if (hint.res_class != nullptr) {
        if (auto id = bundleIDForWindowClass(hint.res_class))
          app.bundleIdentifier = std::string(*id);
      }
      app.processID = pidOf(*x, it->client).value_or(0);
      w.owningApplication = app;
    }
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    content.windows.push_back(std::move(w));
  }
  return content;
}

std::optional<std::vector<WindowListEntry>> X11Layer::windowList(uint32_t options,
                                                                 uint32_t windowID) {
  std::lock_guard lk(mu_);
  XConnection* x = connection();
  if (x == nullptr) return std::nullopt;
  Display* d = x->display();
  const Window target = windowID;
  auto top = topOf(*x, target);
  if (!top) return std::nullopt;
  std::vector<WindowListEntry> out;
  if ((options & kListIncludingWindow) != 0) {
    TopLevel t{*top, target, {}};
    XWindowAttributes a{};
    xprop::errorTrap trap(d);
    if (XGetWindowAttributes(d, *top, &t.attrs) == 0 || XGetWindowAttributes(d, target, &a) == 0) {
      return std::nullopt;
    }
    WindowListEntry e;
    e.bounds = frameOf(*x, target);
    e.layer = layerOf(*x, t);
    e.alpha = alphaOf(*x, t);
    e.on_screen = a.map_state == IsViewable;
    out.push_back(e);
  }
  if ((options & kListOnScreenAboveWindow) != 0) {
    auto tops = topLevels(*x);
    auto at =
        std::find_if(tops.begin(), tops.end(), [&](const TopLevel& t) { return t.top == *top; });
    if (at == tops.end()) return std::nullopt;
    for (auto it = tops.rbegin(); it != tops.rend() && it.base() != at + 1; ++it) {
      if (it->attrs.map_state != IsViewable) continue;
      const int64_t layer = layerOf(*x, *it);
      if ((options & kListExcludeDesktopElements) != 0 && layer == kDesktopLayer) continue;
      const int bw = it->attrs.border_width;
      WindowListEntry e;
      e.bounds = Rect{static_cast<double>(it->attrs.x), static_cast<double>(it->attrs.y),
                      static_cast<double>(it->attrs.width + 2 * bw),
                      static_cast<double>(it->attrs.height + 2 * bw)};
      e.layer = layer;
      e.alpha = alphaOf(*x, *it);
      e.on_screen = true;
      out.push_back(e);
    }
  }
  return out;
}

bool X11Layer::accessibilityTrusted() {
  std::lock_guard lk(mu_);
  return connection() != nullptr;
}

std::optional<std::vector<AXWindow>> X11Layer::applicationWindows(int32_t pid) {
  std::lock_guard lk(mu_);
  XConnection* x = connection();
  if (x == nullptr) return std::nullopt;
  std::vector<AXWindow> out;
  auto tops = topLevels(*x);
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    if (it->attrs.override_redirect || pidOf(*x, it->client) != pid) continue;
    out.push_back(AXWindow{static_cast<uint32_t>(it->client), titleOf(*x, it->client)});
  }
  return out;
}

void X11Layer::unminimize(uint32_t windowID) {
  std::lock_guard lk(mu_);
  XConnection* x = connection();
  if (x == nullptr) return;
  Display* d = x->display();
  xprop::errorTrap trap(d);
  XMapWindow(d, windowID);
  const Atom state = x->atom("_NET_WM_STATE");
  const Atom hidden = x->atom("_NET_WM_STATE_HIDDEN");
  if (wmSupports(*x, state)) {
    constexpr long kRemove = 0;
    sendToRoot(*x, windowID, state, {kRemove, static_cast<long>(hidden), 0, kSourcePager});
  } else if (auto states = xprop::readLongs(d, windowID, state, XA_ATOM)) {
    // Without a window manager the state is only the property.
    std::vector<long> kept;
    for (unsigned long s : *states) {
      if (s != hidden) kept.push_back(static_cast<long>(s));
    }
    XChangeProperty(d, windowID, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kept.data()),
                    static_cast<int>(kept.size()));
  }
  trap.sync();
}

bool X11Layer::raise(uint32_t windowID) {
  std::lock_guard lk(mu_);
  XConnection* x = connection();
  if (x == nullptr) return false;
  xprop::errorTrap trap(x->display());
  XRaiseWindow(x->display(), windowID);
  return trap.sync() == 0;
}

void X11Layer::activate(uint32_t windowID) {
  std::lock_guard lk(mu_);
  XConnection* x = connection();
  if (x == nullptr) return;
  xprop::errorTrap trap(x->display());
  const Atom active = x->atom("_NET_ACTIVE_WINDOW");
  if (wmSupports(*x, active)) {
    sendToRoot(*x, windowID, active, {kSourcePager, CurrentTime, 0});
  } else {
    XSetInputFocus(x->display(), windowID, RevertToParent, CurrentTime);
  }
  trap.sync();
}

std::vector<Screen> X11Layer::screens() {
  std::lock_guard lk(mu_);
  XConnection* x = connection();
  if (x == nullptr) return {};
  Display* d = x->display();
  struct Area {
    bool primary;
    int x, y, w, h;
  };
  std::vector<Area> areas;
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  if (XRRQueryExtension(d, &event, &error) != 0 && XRRQueryVersion(d, &major, &minor) != 0 &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(d, x->root(), True, &n);
    for (int i = 0; m != nullptr && i < n; ++i) {
      areas.push_back({m[i].primary != 0, m[i].x, m[i].y, m[i].width, m[i].height});
    }
    if (m != nullptr) XRRFreeMonitors(m);
  }
  if (areas.empty()) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, x->root(), &a) == 0) return {};
    areas.push_back({true, 0, 0, a.width, a.height});
  }
  std::stable_partition(areas.begin(), areas.end(), [](const Area& a) { return a.primary; });
  // Screens count from the bottom of the primary one upwards.
  const double top = areas.front().h;
  std::vector<Screen> out;
  for (const auto& a : areas) {
    out.push_back(Screen{Rect{static_cast<double>(a.x), top - (a.y + a.h), static_cast<double>(a.w),
                              static_cast<double>(a.h)},
                         1.0});
  }
  return out;
}

std::optional<Screen> X11Layer::mainScreen() {
  auto all = screens();
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::unique_ptr<CaptureLayer> makeX11Layer() { return std::make_unique<X11Layer>(); }

std::expected<std::unique_ptr<Stream>, PlatformError> X11Layer::makeStream(
    const ShareableWindow& window, const StreamConfiguration& config,
    std::shared_ptr<StreamDelegate> delegate) {
  return std::make_unique<X11Stream>(window.windowID, config, std::move(delegate));
}

}  // namespace pelmora::rec
