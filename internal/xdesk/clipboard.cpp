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
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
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
    owned_.clear();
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
  errorTrap trap(d);
  if (r.selection == sel_ && owning_) {
    std::string target = c_->atomName(r.target);
    if (target == "TARGETS") {
      std::vector<long> atoms = {static_cast<long>(c_->atom("TARGETS")),
                                 static_cast<long>(c_->atom("TIMESTAMP"))};
      for (const ClipForm& f : owned_) atoms.push_back(static_cast<long>(c_->atom(f.target)));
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
      // Data beyond one request is not served (that would need the incremental protocol).
      long maxBytes =
          XExtendedMaxRequestSize(d) > 0 ? XExtendedMaxRequestSize(d) * 4 : XMaxRequestSize(d) * 4;
      for (const ClipForm& f : owned_) {
        if (f.target != target) continue;
        if (static_cast<long>(wireSize(f)) + 1024 > maxBytes) break;
        XChangeProperty(d, r.requestor, prop, c_->atom(f.type), f.format, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(f.bytes.data()), itemsOf(f));
        reply.property = prop;
        break;
      }
    }
  }
  XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(d);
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
  auto p = readProperty(d, win_, prop_, true);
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
      return std::nullopt;
    }
    auto piece = readProperty(d, win_, prop_, true);
    if (!piece) continue;
    if (piece->items == 0) break;
    f.type = c_->atomName(piece->type);
    f.format = piece->format;
    total += piece->items * static_cast<size_t>(piece->format) / 8;
    if (total > cap) {
      tooBig = true;
      return f;
    }
    f.bytes += piece->bytes;
  }
  return f;
}

bool clipboard::own(std::vector<ClipForm> forms) {
  Display* d = c_->dpy();
  Time t = now();
  owned_ = std::move(forms);
  ownedAt_ = t;
  owning_ = true;
  XSetSelectionOwner(d, sel_, win_, t);
  if (XGetSelectionOwner(d, sel_) != win_) {
    owning_ = false;
    owned_.clear();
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
    auto forms = std::make_shared<std::vector<ClipForm>>();
    if (owner == win_ && owning_) {
      *forms = owned_;
    } else if (owner != None) {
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
    std::vector<ClipForm> forms;
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT"}) {
      forms.push_back(ClipForm{.target = target, .type = "UTF8_STRING", .format = 8, .bytes = t});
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
        owned_.clear();
      }
      return std::string("restored");
    }
    if (!own(*forms)) return base::Fail("could not restore the clipboard");
    return std::string("restored");
  });
}

}  // namespace pelmora::xdesk
