#include "rec/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/base/text.h"
#include "rec/output.h"

namespace pelmora::rec {

namespace {

thread_local XErrorTrap* t_trap = nullptr;

int onXIOError(Display*) {
  // The window server went away: nothing of the capture can go on.
  die(1, "capture_error",
      {{"domain", std::string(kErrorDomain)},
       {"code", 1},
       {"detail", "the connection to the display was lost"}});
}

}  // namespace

int onXError(Display* d, XErrorEvent* e) {
  for (XErrorTrap* t = t_trap; t != nullptr; t = t->outer_) {
    if (t->display_ != d) continue;
    if (e->serial >= t->first_serial_ && t->code_ == 0) t->code_ = e->error_code;
    break;
  }
  return 0;
}

void installXErrorHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onXIOError);
  });
}

std::expected<std::unique_ptr<XConnection>, PlatformError> XConnection::Open() {
  installXErrorHandlers();
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    const char* name = std::getenv("DISPLAY");
    return std::unexpected(
        ownError(std::string("cannot open display ") + (name != nullptr ? name : "(none)")));
  }
  return std::unique_ptr<XConnection>(new XConnection(d));
}

XConnection::~XConnection() { XCloseDisplay(display_); }

Atom XConnection::atom(const std::string& name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  Atom a = XInternAtom(display_, name.c_str(), False);
  atoms_.emplace(name, a);
  return a;
}

XErrorTrap::XErrorTrap(Display* display)
    : display_(display), first_serial_(NextRequest(display)), outer_(t_trap) {
  t_trap = this;
}

XErrorTrap::~XErrorTrap() { t_trap = outer_; }

int XErrorTrap::sync() {
  XSync(display_, False);
  return code_;
}

std::optional<XProperty> readProperty(Display* d, Window w, Atom name) {
  XErrorTrap trap(d);
  XProperty p;
  long offset = 0;
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Read in pieces of 64 KiB; a property is rarely larger.
    const int rc = XGetWindowProperty(d, w, name, offset, 16384, False, AnyPropertyType, &type,
                                      &format, &items, &after, &data);
    if (rc != Success) return std::nullopt;
    if (type == None) {
      if (data != nullptr) XFree(data);
      return std::nullopt;
    }
    const size_t itemSize = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    if (data != nullptr) {
      p.bytes.insert(p.bytes.end(), data, data + items * itemSize);
      XFree(data);
    }
    p.type = type;
    p.format = format;
    p.items += items;
    if (after == 0 || items == 0) break;
    // Offsets count 32-bit units whatever the format.
    offset += static_cast<long>(items * static_cast<unsigned long>(format) / 32);
  }
  return p;
}

std::optional<std::vector<unsigned long>> readLongs(Display* d, Window w, Atom name, Atom type) {
  auto p = readProperty(d, w, name);
  if (!p || p->type != type || p->format != 32) return std::nullopt;
  std::vector<unsigned long> out(p->items);
  for (size_t i = 0; i < out.size(); ++i) {
    long v = 0;
    std::memcpy(&v, p->bytes.data() + i * sizeof(long), sizeof v);
    // A format-32 item is 32 bits wide; Xlib widens it with its sign.
    out[i] = static_cast<unsigned long>(v) & 0xffffffffUL;
  }
  return out;
}

std::optional<std::string> readText(XConnection& x, Window w, Atom name) {
  auto p = readProperty(x.display(), w, name);
  if (!p || p->format != 8) return std::nullopt;
  std::string raw(p->bytes.begin(), p->bytes.end());
  std::string text;
  if (p->type == XA_STRING) {
    for (unsigned char c : raw) base::text::AppendRune(text, c);
  } else if (p->type == x.atom("COMPOUND_TEXT")) {
    XTextProperty tp{reinterpret_cast<unsigned char*>(raw.data()), p->type, 8,
                     static_cast<unsigned long>(raw.size())};
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(x.display(), &tp, &list, &count) >= Success && count > 0 &&
        list != nullptr) {
      text = list[0];
    } else {
      text = raw;
    }
    if (list != nullptr) XFreeStringList(list);
  } else {
    text = raw;
  }
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return base::text::ReplaceInvalid(text);
}

}  // namespace pelmora::rec
