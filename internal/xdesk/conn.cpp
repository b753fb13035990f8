#include "internal/xdesk/conn.h"

#include <cstring>
#include <mutex>

namespace pelmora::xdesk {

namespace {

thread_local errorTrap* t_trap = nullptr;

void onLost(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

int onIOError(Display*) { return 0; }

}  // namespace

int onError(Display* d, XErrorEvent* e) {
  for (errorTrap* t = t_trap; t != nullptr; t = t->outer_) {
    if (t->d_ != d) continue;
    if (e->serial >= t->first_ && t->code_ == 0) t->code_ = e->error_code;
    break;
  }
  // Errors outside a trap are of windows that went away meanwhile: nothing to do.
  return 0;
}

base::Result<std::unique_ptr<conn>> conn::open(const std::string& name) {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(onError);
    XSetIOErrorHandler(onIOError);
  });
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (d == nullptr) return base::Fail("cannot open the display");
  auto dead = std::make_shared<std::atomic<bool>>(false);
  // A lost connection is marked instead of ending the program.
  XSetIOErrorExitHandler(d, onLost, dead.get());
  return std::unique_ptr<conn>(new conn(d, std::move(dead)));
}

conn::~conn() { XCloseDisplay(d_); }

Atom conn::atom(const std::string& name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  Atom a = XInternAtom(d_, name.c_str(), False);
  atoms_.emplace(name, a);
  return a;
}

std::string conn::atomName(Atom a) {
  if (a == None) return {};
  errorTrap trap(d_);
  char* n = XGetAtomName(d_, a);
  if (n == nullptr) return {};
  std::string out(n);
  XFree(n);
  return out;
}

errorTrap::errorTrap(Display* d) : d_(d), first_(NextRequest(d)), outer_(t_trap) { t_trap = this; }

errorTrap::~errorTrap() { t_trap = outer_; }

int errorTrap::sync() {
  XSync(d_, False);
  return code_;
}

std::optional<property> readProperty(Display* d, Window w, Atom name, bool remove) {
  errorTrap trap(d);
  property p;
  long offset = 0;
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(d, w, name, offset, 1 << 16, False, AnyPropertyType, &type, &format,
                                &items, &after, &data);
    if (rc != Success) return std::nullopt;
    if (type == None) {
      if (data != nullptr) XFree(data);
      return std::nullopt;
    }
    size_t size = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    if (data != nullptr) {
      p.bytes.append(reinterpret_cast<const char*>(data), items * size);
      XFree(data);
    }
    p.type = type;
    p.format = format;
    p.items += items;
    if (after == 0 || items == 0) break;
    offset += static_cast<long>(items * static_cast<unsigned long>(format) / 32);
  }
  if (remove) XDeleteProperty(d, w, name);
  return p;
}

std::optional<std::vector<unsigned long>> readLongs(Display* d, Window w, Atom name, Atom type) {
  auto p = readProperty(d, w, name);
  if (!p || p->type != type || p->format != 32) return std::nullopt;
  std::vector<unsigned long> out(p->items);
  for (size_t i = 0; i < out.size(); ++i) {
    long v = 0;
    std::memcpy(&v, p->bytes.data() + i * sizeof(long), sizeof v);
    out[i] = static_cast<unsigned long>(v) & 0xffffffffUL;
  }
  return out;
}

}  // namespace pelmora::xdesk
