#include "internal/xprop/xprop.h"

#include <cstring>

namespace pelmora::xprop {

namespace {

thread_local errorTrap* t_trap = nullptr;

}  // namespace

int onError(Display* d, XErrorEvent* e) {
  for (errorTrap* t = t_trap; t != nullptr; t = t->outer_) {
    if (t->d_ != d) continue;
    if (e->serial >= t->first_ && t->code_ == 0) t->code_ = e->error_code;
    break;
  }
  return 0;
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
    // Read in pieces of 256 KiB; a property is rarely larger.
    const int rc = XGetWindowProperty(d, w, name, offset, 1 << 16, False, AnyPropertyType, &type,
                                      &format, &items, &after, &data);
    if (rc != Success) return std::nullopt;
    if (type == None) {
      if (data != nullptr) XFree(data);
      return std::nullopt;
    }
    const size_t itemSize = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    if (data != nullptr) {
      p.bytes.append(reinterpret_cast<const char*>(data), items * itemSize);
      XFree(data);
    }
    p.type = type;
    p.format = format;
    p.items += items;
    if (after == 0 || items == 0) break;
    // Offsets count 32-bit units whatever the format.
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
    // A format-32 item is 32 bits wide; Xlib widens it with its sign.
    out[i] = static_cast<unsigned long>(v) & 0xffffffffUL;
  }
  return out;
}

}  // namespace pelmora::xprop
