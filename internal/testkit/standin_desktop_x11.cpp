#include "internal/testkit/standin_desktop_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <strings.h>

// Xlib's macros would rename the JSON writer's Bool.
#undef Bool
#undef Status

#include <cstdio>
#include <vector>

namespace pelmora::testkit::standinx11 {

namespace {

namespace json = base::json;

struct window {
  Window id = None;
  std::string cls;
  long pid = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool visible = false;
};

std::string stringArg(const std::optional<json::Value>& args, std::string_view name) {
  if (!args) return {};
  auto v = args->Member(name);
  return v ? std::string(v->StringOrEmpty()) : std::string();
}

std::vector<window> windowsOn(Display* d) {
  std::vector<window> out;
  Window root = None, parent = None;
  Window* kids = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n) == 0) return out;
  // Top of the stack first.
  for (unsigned int i = n; i-- > 0;) {
    XClassHint hint{};
    if (XGetClassHint(d, kids[i], &hint) == 0) continue;
    window w{.id = kids[i], .cls = hint.res_class != nullptr ? hint.res_class : ""};
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, kids[i], &a) == 0) continue;
    w.x = a.x;
    w.y = a.y;
    w.width = a.width;
    w.height = a.height;
    w.visible = a.map_state == IsViewable;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, kids[i], XInternAtom(d, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
        data != nullptr) {
      if (items == 1 && format == 32) w.pid = *reinterpret_cast<long*>(data);
      XFree(data);
    }
    out.push_back(w);
  }
  if (kids != nullptr) XFree(kids);
  return out;
}

std::string result(std::string_view envelope, bool isError = false) {
  std::string out;
  json::Writer w(out, {.escape_html = false});
  w.BeginObject();
  w.Key("content");
  w.BeginArray();
  w.BeginObject();
  w.Key("type");
  w.String("text");
  w.Key("text");
  w.String(envelope);
  w.EndObject();
  w.EndArray();
  w.Key("isError");
  w.Bool(isError);
  w.EndObject();
  return out;
}

std::string notFound() {
  return result(R"({"code":"WINDOW_NOT_FOUND","message":"no such window"})", true);
}

// The window a call names: its window_id, else the app's topmost visible window.
std::optional<window> named(Display* d, const std::optional<json::Value>& args) {
  std::string app = stringArg(args, "app");
  std::string id = stringArg(args, "window_id");
  for (const window& w : windowsOn(d)) {
    if (!id.empty()) {
      if (std::to_string(w.id) == id) return w;
      continue;
    }
    if (w.visible && strcasecmp(w.cls.c_str(), app.c_str()) == 0) return w;
  }
  return std::nullopt;
}

std::string listWindows(Display* d, const std::optional<json::Value>& args) {
  std::string app = stringArg(args, "app");
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  std::string env;
  json::Writer w(env, {.escape_html = false});
  w.BeginObject();
  w.Key("data");
  w.BeginObject();
  w.Key("windows");
  w.BeginArray();
  for (const window& win : windowsOn(d)) {
    if (!app.empty() && strcasecmp(win.cls.c_str(), app.c_str()) != 0) continue;
    w.BeginObject();
    w.Key("id");
    w.String(std::to_string(win.id));
    w.Key("app_name");
    w.String(win.cls);
    w.Key("pid");
    w.Int(win.pid);
    w.Key("visible");
    w.Bool(win.visible);
    w.Key("is_focused");
    w.Bool(win.id == focus);
    w.Key("bounds");
    w.BeginObject();
    w.Key("x");
    w.Int(win.x);
    w.Key("y");
    w.Int(win.y);
    w.Key("width");
    w.Int(win.width);
    w.Key("height");
    w.Int(win.height);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  return result(env);
}

void tapKey(Display* d, KeySym sym, const std::vector<KeySym>& mods) {
  for (KeySym m : mods) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m), True, CurrentTime);
  KeyCode k = XKeysymToKeycode(d, sym);
  XTestFakeKeyEvent(d, k, True, CurrentTime);
  XTestFakeKeyEvent(d, k, False, CurrentTime);
  for (auto it = mods.rbegin(); it != mods.rend(); ++it) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, CurrentTime);
  }
}

// ASCII text as key presses: Latin-1 keysyms are their characters' codes; a character on the
// shifted level of its key gets Shift.
void typeText(Display* d, std::string_view text) {
  for (char ch : text) {
    auto sym = static_cast<KeySym>(static_cast<unsigned char>(ch));
    if (ch == '\t') sym = XK_Tab;
    if (ch == '\n') sym = XK_Return;
    KeyCode k = XKeysymToKeycode(d, sym);
    if (k == 0) continue;
    bool shifted = XkbKeycodeToKeysym(d, k, 0, 0) != sym;
    tapKey(d, sym, shifted ? std::vector<KeySym>{XK_Shift_L} : std::vector<KeySym>{});
  }
}

void pressCombo(Display* d, std::string_view combo) {
  std::vector<KeySym> mods;
  KeySym key = NoSymbol;
  while (!combo.empty()) {
    size_t plus = combo.find('+');
    std::string part(combo.substr(0, plus));
    combo = plus == std::string_view::npos ? std::string_view() : combo.substr(plus + 1);
    if (part == "cmd" || part == "ctrl") {
      mods.push_back(XK_Control_L);
    } else if (part == "shift") {
      mods.push_back(XK_Shift_L);
    } else if (part == "alt" || part == "option") {
      mods.push_back(XK_Alt_L);
    } else {
      key = XStringToKeysym(part.c_str());
    }
  }
  if (key != NoSymbol) tapKey(d, key, mods);
}

void clickAt(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
}

}  // namespace

std::optional<std::string> Answer(std::string_view tool, const std::optional<json::Value>& args,
                                  bool headed) {
  bool known =
      tool == "desktop_list_windows" || tool == "desktop_focus_window" ||
      tool == "desktop_mouse_click" ||
      (headed && (tool == "desktop_type" || tool == "desktop_press" || tool == "desktop_click"));
  if (!known) return std::nullopt;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return result(R"({"code":"INTERNAL","message":"no display"})", true);
  std::string out = result(R"({"data":{}})");
  if (tool == "desktop_list_windows") {
    out = listWindows(d, args);
  } else if (tool == "desktop_focus_window") {
    if (auto w = named(d, args)) {
      XRaiseWindow(d, w->id);
      XSetInputFocus(d, w->id, RevertToParent, CurrentTime);
    } else {
      out = notFound();
    }
  } else if (tool == "desktop_type") {
    typeText(d, stringArg(args, "text"));
  } else if (tool == "desktop_press") {
    pressCombo(d, stringArg(args, "combo"));
  } else if (tool == "desktop_click") {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    XWindowAttributes a{};
    if (focus != None && focus != PointerRoot && XGetWindowAttributes(d, focus, &a) != 0) {
      clickAt(d, a.x + a.width / 2, a.y + a.height / 2);
    } else {
      out = notFound();
    }
  } else if (tool == "desktop_mouse_click") {
    int x = 0, y = 0;
    std::string xy = stringArg(args, "xy");
    if (std::sscanf(xy.c_str(), "%d,%d", &x, &y) == 2) {
      clickAt(d, x, y);
    } else {
      out = result(R"({"code":"INVALID_ARGS","message":"xy"})", true);
    }
  }
  XSync(d, False);
  XCloseDisplay(d);
  return out;
}

}  // namespace pelmora::testkit::standinx11
