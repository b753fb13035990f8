#include "internal/xdesk/clipboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelmora::xdesk {

namespace {

using namespace std::chrono_literals;
using desktop::ClipForm;
using desktop::ClipSaved;

// The most clipboard data kept, summed over every form.
constexpr size_t kMaxKept = size_t{32} << 20;
// How long an owner may take to answer one conversion, or one piece of an incremental one.
constexpr base::Duration kAnswerWait = 2s;
// How long a requestor may take to ask for the next piece of an incremental answer we give.
constexpr base::Duration kPieceWait = 10s;
// The most bytes of one piece of an incremental answer we give.
constexpr size_t kPiece = size_t{256} << 10;

// Targets that describe the selection rather than hold its contents.
bool metaTarget(const std::string& name) {
  static const char* const kMeta[] = {"TARGETS",          "TIMESTAMP",      "MULTIPLE",
                                      "DELETE",           "SAVE_TARGETS",   "INCR",
                                      "INSERT_SELECTION", "INSERT_PROPERTY"};
  return std::any_of(std::begin(kMeta), std::end(kMeta), [&](const char* m) { return name == m; });
}

// Items in a property's data, as XChangeProperty counts them.
int itemsOf(const ClipForm& f) {
  size_t unit = f.format == 32 ? sizeof(long) : static_cast<size_t>(f.format / 8);
  return static_cast<int>(f.bytes.size() / (unit == 0 ? 1 : unit));
}

// Bytes of data a form stands for on the wire.
size_t wireSize(const desktop::ClipForm& f) {
  return static_cast<size_t>(itemsOf(f)) * static_cast<size_t>(f.format) / 8;
}

// Bytes of one item in memory (Xlib holds format 32 items as longs).
size_t unitOf(int format) { return format == 32 ? sizeof(long) : static_cast<size_t>(format / 8); }

// The most bytes of data one request can carry, with room for the request's own fields.
size_t maxRequestData(Display* d) {
  long words = XExtendedMaxRequestSize(d) > 0 ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
  size_t bytes = static_cast<size_t>(words) * 4;
  return bytes > 1024 ? bytes - 1024 : 0;
}

}  // namespace

base::Result<std::shared_ptr<clipboard>> clipboard::open(const std::string& display) {
  std::shared_ptr<clipboard> cb(new clipboard());
  auto c = conn::open(display);
  if (!c) return std::unexpected(c.error());
  cb->c_ = std::move(*c);
  Display* d = cb->c_->dpy();
  int err = 0;
  if (!XFixesQueryExtension(d, &cb->fixesEvent_, &err)) {
    return base::Fail("the display has no XFixes extension");
  }
  int major = 5, minor = 0;
  XFixesQueryVersion(d, &major, &minor);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  cb->win_ = XCreateWindow(d, cb->c_->root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                           CopyFromParent, CWEventMask, &attrs);
  cb->sel_ = cb->c_->atom("CLIPBOARD");
  cb->prop_ = cb->c_->atom("PELMORA_CLIPBOARD");
  XFixesSelectSelectionInput(d, cb->win_, cb->sel_,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(d, False);
  cb->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cb->wakeFd_ < 0) return base::Fail("eventfd failed");
  clipboard* self = cb.get();  // the task is joined before the clipboard goes
  if (!cb->tasks_.Go([self] { self->loop(); })) return base::Fail("cannot start the clipboard");
  return cb;
}

clipboard::~clipboard() {
  {
    std::lock_guard lk(qmu_);
    stop_ = true;
  }
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
  tasks_.Wait();
  if (wakeFd_ >= 0) close(wakeFd_);
}

template <class T>
T clipboard::run(std::function<T()> fn) {
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  auto result = task->get_future();
  {
    std::lock_guard lk(qmu_);
    queue_.push_back([task] { (*task)(); });
  }
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  return result.get();
}

void clipboard::loop() {
  Display* d = c_->dpy();
  for (;;) {
    std::deque<std::function<void()>> jobs;
    bool stop;
    {
      std::lock_guard lk(qmu_);
      jobs.swap(queue_);
      stop = stop_;
    }
    for (auto& j : jobs) j();
    if (stop) return;
    while (!c_->dead() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      handle(ev);
    }
    pollfd fds[2] = {{.fd = ConnectionNumber(d), .events = POLLIN, .revents = 0},
                     {.fd = wakeFd_, .events = POLLIN, .revents = 0}};
    if (c_->dead()) fds[0].fd = -1;
    int wait = -1;
    if (auto next = dropStalled()) {
      wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next).count());
    }
    if (poll(fds, 2, wait) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) {
      uint64_t n = 0;
      (void)!read(wakeFd_, &n, sizeof n);
    }
  }
}

void clipboard::handle(XEvent& ev) {
  Display* d = c_->dpy();
  if (ev.type == fixesEvent_ + XFixesSelectionNotify) {
    auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
    if (n.selection == sel_) ++count_;
    return;
  }
  if (ev.type == SelectionClear && ev.xselectionclear.selection == sel_) {
    owning_ = false;
    owned_.reset();
    return;
  }
  if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
    servePiece(ev.xproperty);
    return;
  }
  if (ev.type != SelectionRequest) return;
  const XSelectionRequestEvent& r = ev.xselectionrequest;
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = d;
  reply.requestor = r.requestor;
  reply.selection = r.selection;
  reply.target = r.target;
  reply.property = None;
  reply.time = r.time;
  Atom prop = r.property == None ? r.target : r.property;
  xprop::errorTrap trap(d);
  if (r.selection == sel_ && owning_ && owned_) {
    std::string target = c_->atomName(r.target);
    if (target == "TARGETS") {
      std::vector<long> atoms = {static_cast<long>(c_->atom("TARGETS")),
                                 static_cast<long>(c_->atom("TIMESTAMP"))};
      for (const ClipForm& f : *owned_) atoms.push_back(static_cast<long>(c_->atom(f.target)));
      XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(atoms.data()),
                      static_cast<int>(atoms.size()));
      reply.property = prop;
    } else if (target == "TIMESTAMP") {
      long t = static_cast<long>(ownedAt_);
      XChangeProperty(d, r.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
      reply.property = prop;
    } else {
      for (const ClipForm& f : *owned_) {
        if (f.target != target) continue;
        serve(r, prop, f);
        reply.property = prop;
        break;
      }
    }
  }
  XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(d);
}

void clipboard::serve(const XSelectionRequestEvent& r, Atom prop, const ClipForm& f) {
  Display* d = c_->dpy();
  size_t size = wireSize(f);
  if (size <= maxRequestData(d)) {
    XChangeProperty(d, r.requestor, prop, c_->atom(f.type), f.format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(f.bytes.data()), itemsOf(f));
    return;
  }
  // Too large for one request: the property says INCR with the size, and each deletion of it
  // by the requestor asks for the next piece. The requestor's property changes must reach us
  // before it can delete the first one.
  size_t index = static_cast<size_t>(&f - owned_->data());
  std::erase_if(sending_,
                [&](const sending& s) { return s.requestor == r.requestor && s.property == prop; });
  if (r.requestor != win_) XSelectInput(d, r.requestor, PropertyChangeMask);
  long total = static_cast<long>(std::min<size_t>(size, 0x7fffffff));
  XChangeProperty(d, r.requestor, prop, c_->atom("INCR"), 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&total), 1);
  sending_.push_back(sending{.requestor = r.requestor,
                             .property = prop,
                             .forms = owned_,
                             .form = index,
                             .deadline = base::SteadyClock::now() + kPieceWait});
}

void clipboard::servePiece(const XPropertyEvent& e) {
  auto it = std::find_if(sending_.begin(), sending_.end(), [&](const sending& s) {
    return s.requestor == e.window && s.property == e.atom;
  });
  if (it == sending_.end()) return;
  Display* d = c_->dpy();
  xprop::errorTrap trap(d);
  if (it->finished) {
    // The closing empty piece was taken: the answer is complete.
    Window requestor = it->requestor;
    sending_.erase(it);
    bool more = std::any_of(sending_.begin(), sending_.end(),
                            [&](const sending& s) { return s.requestor == requestor; });
    if (requestor != win_ && !more) XSelectInput(d, requestor, NoEventMask);
    XFlush(d);
    return;
  }
  const ClipForm& f = (*it->forms)[it->form];
  size_t unit = unitOf(f.format);
  size_t wireUnit = static_cast<size_t>(f.format / 8);
  size_t perPiece = std::max<size_t>(1, std::min(kPiece, maxRequestData(d)) / wireUnit);
  size_t items = std::min(perPiece, (f.bytes.size() - it->offset) / unit);
  XChangeProperty(d, it->requestor, it->property, c_->atom(f.type), f.format, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(f.bytes.data() + it->offset),
                  static_cast<int>(items));
  it->offset += items * unit;
  it->finished = items == 0;
  it->deadline = base::SteadyClock::now() + kPieceWait;
  XFlush(d);
}

std::optional<base::Duration> clipboard::dropStalled() {
  base::TimePoint now = base::SteadyClock::now();
  std::optional<base::Duration> next;
  for (auto it = sending_.begin(); it != sending_.end();) {
    if (it->deadline <= now) {
      Window requestor = it->requestor;
      it = sending_.erase(it);
      bool more = std::any_of(sending_.begin(), sending_.end(),
                              [&](const sending& s) { return s.requestor == requestor; });
      if (requestor != win_ && !more) {
        xprop::errorTrap trap(c_->dpy());
        XSelectInput(c_->dpy(), requestor, NoEventMask);
        XFlush(c_->dpy());
      }
      continue;
    }
    base::Duration left = it->deadline - now;
    if (!next || left < *next) next = left;
    ++it;
  }
  return next;
}

bool clipboard::await(const std::function<bool(const XEvent&)>& want, XEvent* out,
                      base::Duration limit) {
  Display* d = c_->dpy();
  base::TimePoint deadline = base::SteadyClock::now() + limit;
  for (;;) {
    while (!c_->dead() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      handle(ev);
      if (want(ev)) {
        if (out != nullptr) *out = ev;
        return true;
      }
    }
    if (c_->dead()) return false;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd fd{.fd = ConnectionNumber(d), .events = POLLIN, .revents = 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

void clipboard::catchUp() {
  if (c_->dead()) return;
  XSync(c_->dpy(), False);
  await([](const XEvent&) { return false; }, nullptr, base::Duration::zero());
}

Time clipboard::now() {
  Display* d = c_->dpy();
  unsigned char none = 0;
  XChangeProperty(d, win_, prop_, XA_STRING, 8, PropModeAppend, &none, 0);
  XEvent ev;
  if (!await(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win_ &&
                   e.xproperty.atom == prop_;
          },
          &ev, kAnswerWait)) {
    return CurrentTime;
  }
  return ev.xproperty.time;
}

std::optional<ClipForm> clipboard::convert(Atom target, size_t cap, bool& tooBig) {
  Display* d = c_->dpy();
  XDeleteProperty(d, win_, prop_);
  XConvertSelection(d, sel_, target, prop_, win_, now());
  XEvent ev;
  if (!await(
          [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == win_ &&
                   e.xselection.selection == sel_;
          },
          &ev, kAnswerWait)) {
    return std::nullopt;
  }
  if (ev.xselection.property == None) return std::nullopt;
  auto p = xprop::readProperty(d, win_, prop_, true);
  if (!p) return std::nullopt;
  ClipForm f{.target = c_->atomName(target), .type = c_->atomName(p->type), .format = p->format};
  if (p->type != c_->atom("INCR")) {
    f.bytes = std::move(p->bytes);
    if (wireSize(f) > cap) tooBig = true;
    return f;
  }
  // The incremental protocol: the owner writes piece after piece, each one read and deleted,
  // until an empty piece.
  size_t total = 0;
  for (;;) {
    if (!await(
            [&](const XEvent& e) {
              return e.type == PropertyNotify && e.xproperty.window == win_ &&
                     e.xproperty.atom == prop_ && e.xproperty.state == PropertyNewValue;
            },
            nullptr, kAnswerWait)) {
      abandon();
      return std::nullopt;
    }
    auto piece = xprop::readProperty(d, win_, prop_, true);
    if (!piece) continue;
    if (piece->items == 0) break;
    f.type = c_->atomName(piece->type);
    f.format = piece->format;
    total += piece->items * static_cast<size_t>(piece->format) / 8;
    if (total > cap) {
      tooBig = true;
      abandon();
      return f;
    }
    f.bytes += piece->bytes;
  }
  return f;
}

void clipboard::abandon() {
  // The owner still answers every deletion of the old property with a piece; later
  // conversions use another one so no stale piece lands in them.
  prop_ = c_->atom("PELMORA_CLIPBOARD_" + std::to_string(++abandoned_));
}

bool clipboard::own(std::shared_ptr<const std::vector<ClipForm>> forms) {
  Display* d = c_->dpy();
  Time t = now();
  owned_ = std::move(forms);
  ownedAt_ = t;
  owning_ = true;
  XSetSelectionOwner(d, sel_, win_, t);
  if (XGetSelectionOwner(d, sel_) != win_) {
    owning_ = false;
    owned_.reset();
    return false;
  }
  // Our own owner change counts too: wait until it has been seen.
  await(
      [&](const XEvent& e) {
        if (e.type != fixesEvent_ + XFixesSelectionNotify) return false;
        const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
        return n.selection == sel_ && n.owner == win_;
      },
      nullptr, kAnswerWait);
  return true;
}

base::Result<int64_t> clipboard::Change() {
  return run<base::Result<int64_t>>([this]() -> base::Result<int64_t> {
    if (c_->dead()) return base::Fail("the connection to the display was lost");
    catchUp();
    return count_;
  });
}

void clipboard::Discard(const ClipSaved&) {
  // The copy lives in the saved record itself and goes with it.
}

base::Result<ClipSaved> clipboard::Save() {
  return run<base::Result<ClipSaved>>([this]() -> base::Result<ClipSaved> {
    if (c_->dead()) return base::Fail("could not read the clipboard");
    catchUp();
    Display* d = c_->dpy();
    Window owner = XGetSelectionOwner(d, sel_);
    if (owner == win_ && owning_ && owned_) return ClipSaved{.Forms = owned_};
    auto forms = std::make_shared<std::vector<ClipForm>>();
    if (owner != None) {
      bool tooBig = false;
      auto targets = convert(c_->atom("TARGETS"), kMaxKept, tooBig);
      if (!targets || targets->format != 32) return base::Fail("could not read the clipboard");
      size_t left = kMaxKept;
      size_t n = targets->bytes.size() / sizeof(long);
      for (size_t i = 0; i < n; ++i) {
        long a = 0;
        std::memcpy(&a, targets->bytes.data() + i * sizeof(long), sizeof a);
        Atom target = static_cast<Atom>(static_cast<unsigned long>(a) & 0xffffffffUL);
        std::string name = c_->atomName(target);
        if (name.empty() || metaTarget(name)) continue;
        auto f = convert(target, left, tooBig);
        if (tooBig) return base::Fail("clipboard too large to keep");
        if (!f) continue;
        left -= wireSize(*f);
        forms->push_back(std::move(*f));
      }
    }
    return ClipSaved{.Forms = std::move(forms)};
  });
}

base::Result<int64_t> clipboard::Set(std::string_view text) {
  std::string t(text);
  return run<base::Result<int64_t>>([this, t]() -> base::Result<int64_t> {
    if (c_->dead()) return base::Fail("could not set the clipboard");
    auto forms = std::make_shared<std::vector<ClipForm>>();
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT"}) {
      forms->push_back(ClipForm{.target = target, .type = "UTF8_STRING", .format = 8, .bytes = t});
    }
    if (!own(std::move(forms))) return base::Fail("could not set the clipboard");
    int64_t count = count_;
    // Read back through the server, as any app would.
    bool tooBig = false;
    auto back = convert(c_->atom("UTF8_STRING"), kMaxKept, tooBig);
    if (!back || back->bytes != t) return base::Fail("could not set the clipboard");
    return count;
  });
}

base::Result<std::string> clipboard::Restore(const ClipSaved& saved, int64_t change) {
  auto forms = saved.Forms;
  return run<base::Result<std::string>>([this, forms, change]() -> base::Result<std::string> {
    if (c_->dead()) return base::Fail("the connection to the display was lost");
    catchUp();
    if (change != -1 && change != count_) return std::string("changed");
    if (!forms) return std::string("not_kept");
    if (forms->empty()) {
      // The clipboard was empty: it is emptied again, if the text put there is still ours.
      if (XGetSelectionOwner(c_->dpy(), sel_) == win_) {
        XSetSelectionOwner(c_->dpy(), sel_, None, now());
        owning_ = false;
        owned_.reset();
      }
      return std::string("restored");
    }
    if (!own(forms)) return base::Fail("could not restore the clipboard");
    return std::string("restored");
  });
}

}  // namespace pelmora::xdesk
