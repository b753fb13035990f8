#include "rec/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "internal/base/text.h"
#include "rec/output.h"

namespace pelmora::rec {

namespace {

int onXIOError(Display*) {
  // The window server went away: nothing of the capture can go on.
  die(1, "capture_error",
      {{"domain", std::string(kErrorDomain)},
       {"code", 1},
       {"detail", "the connection to the display was lost"}});
}

}  // namespace

void installXErrorHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(xprop::onError);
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

std::optional<std::string> readText(XConnection& x, Window w, Atom name) {
  auto p = xprop::readProperty(x.display(), w, name);
  if (!p || p->format != 8) return std::nullopt;
  std::string raw = std::move(p->bytes);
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
