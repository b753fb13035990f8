#include "cmd/pelmora-app/window/window.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/chat/chat_side.h"
#include "cmd/pelmora-app/platform.h"
#include "cmd/pelmora-app/texts.h"
#include "cmd/pelmora-app/window/bridge.h"
#include "cmd/pelmora-app/window/winfile.h"
#include "cmd/pelmora-app/window/zoom.h"
#include "internal/base/json.h"
#include "internal/base/latch.h"
#include "internal/base/queue.h"
#include "internal/base/text.h"
#include "internal/desktop/service.h"
#include "internal/state/window_request.h"
#include "internal/terminal/history.h"

namespace pelmora::cmd {

using namespace std::chrono_literals;

namespace {

const rgb kDarkBackground{8, 9, 10};
const rgb kLightBackground{246, 247, 247};

// Whether the computer-control setup screen is still needed.
bool needsSetup(app& a) {
  if (!a.d->desktopAvail || !a.computer) return false;
  const auto consent = a.computer->Consent();
  if (consent.Choice.empty()) return true;
  if (a.d->goos != "darwin" || consent.Choice != "allowed") return false;
  const auto st = a.computer->State();
  return st.perm == "denied" || st.screen == "denied";
}

class winUI : public std::enable_shared_from_this<winUI> {
 public:
  winUI(std::shared_ptr<app> a, std::shared_ptr<shell> sh, windowParts p)
      : a_(std::move(a)), sh_(std::move(sh)), p_(std::move(p)), notes_(*sh_, a_->d, p_.ctl) {}

  int run();

 private:
  void fillHooks();
  void buildTray();
  void choose(const std::string& id);
  void openWin();  // main thread
  void openWait() {
    auto self = shared_from_this();
    (void)onMain(*sh_, [self] { self->openWin(); });
  }
  void closing(shellWindow* w);
  void onKey(winKey k);
  void quit();
  void refresh();
  void refreshDesktop();
  bool watching();
  bool isOpen() {
    std::lock_guard lk(mu_);
    return win_ != nullptr;
  }
  std::shared_ptr<shellWindow> current() {
    std::lock_guard lk(mu_);
    return win_;
  }
  void closeWin();
  void raiseWin();
  void showSection(const std::string& name);
  void emit(const std::string& event, const std::string& text);
  double zoomWin(double z);
  void started();
  void watchRequests();
  void clicked(const std::string& id);
  void log(const std::string& line) { a_->d->log(line); }
  bool desktopItem() const { return a_->d->desktopAvail && a_->computer != nullptr; }

  std::shared_ptr<app> a_;
  std::shared_ptr<shell> sh_;
  windowParts p_;
  softNotes notes_;
  std::shared_ptr<Bridge> bridge_;
  base::Queue<int> exit_{1};

  std::mutex mu_;  // guards the fields below; never held while calling into the shell
  std::shared_ptr<shellWindow> win_;
  bool asked_ = false;
  std::string shown_;
  bool dot_ = false;
  bool started_ = false;
  bool quitting_ = false;
};

void winUI::fillHooks() {
  std::weak_ptr<winUI> weak = weak_from_this();
  auto with = [weak](auto fn) {
    return [weak, fn](auto&&... args) {
      if (auto self = weak.lock()) return fn(*self, std::forward<decltype(args)>(args)...);
      return decltype(fn(std::declval<winUI&>(), std::forward<decltype(args)>(args)...))();
    };
  };
  std::lock_guard lk(a_->mu);
  a_->onLink = with([](winUI& w) {
    w.refresh();
    w.bridge_->emitState();
  });
  a_->onDesktop = with([](winUI& w) {
    w.refreshDesktop();
    w.refresh();
    w.bridge_->emitState();
  });
  a_->notify = with([](winUI& w, const std::string& text) { w.notes_.sendNote(text); });
  a_->notifyRun = with([](winUI& w, const std::string& id, const std::string& title,
                          const std::string& body) { return w.notes_.notifyRun(id, title, body); });
  a_->notifyAuth = with([](winUI& w) -> base::Result<bool> { return w.notes_.notifyAuth(); });
  a_->windowWatching = with([](winUI& w) { return w.watching(); });
  a_->windowOpen = with([](winUI& w) { return w.isOpen(); });
  a_->closeWindow = with([](winUI& w) { w.closeWin(); });
  a_->raiseWindow = with([](winUI& w) { w.raiseWin(); });
  a_->showWindow = with([](winUI& w, const std::string& s) { w.showSection(s); });
  a_->copyText = with([](winUI& w, const std::string& text) {
    bool ok = false;
    (void)onMain(*w.sh_, [&] { ok = w.sh_->CopyText(text); });
    return ok;
  });
  a_->emitWin = with([](winUI& w, const std::string& e, const std::string& t) { w.emit(e, t); });
  a_->zoomWin = with([](winUI& w, double z) { return w.zoomWin(z); });
  a_->hasWindow = true;
}

void clearHooks(app& a) {
  std::lock_guard lk(a.mu);
  a.hasWindow = false;
  a.onLink = nullptr;
  a.onDesktop = nullptr;
  a.notify = nullptr;
  a.notifyRun = nullptr;
  a.notifyAuth = nullptr;
  a.windowWatching = nullptr;
  a.windowOpen = nullptr;
  a.closeWindow = nullptr;
  a.raiseWindow = nullptr;
  a.showWindow = nullptr;
  a.copyText = nullptr;
  a.emitWin = nullptr;
  a.zoomWin = nullptr;
}

void winUI::buildTray() {
  const std::string& lang = a_->d->lang();
  std::vector<trayItem> items;
  items.push_back({.id = "status", .label = t(lang, "trayOffline"), .enabled = false});
  items.push_back({});
  items.push_back({.id = "open", .label = t(lang, "trayOpen")});
  if (desktopItem()) {
    items.push_back({.id = "desktop",
                     .label = t(lang, "trayDesktop"),
                     .checkbox = true,
                     .checked = a_->computer->State().allowed});
    if (a_->d->goos == "darwin") {
      items.push_back({.id = "desktopPerm", .label = t(lang, "trayDesktopPerm")});
    }
  }
  items.push_back({.id = "dashboard", .label = t(lang, "trayDashboard")});
  items.push_back({});
  items.push_back({.id = "quit", .label = t(lang, "trayQuit")});
  {
    std::lock_guard lk(mu_);
    shown_ = items[0].label;
  }
  std::weak_ptr<winUI> weak = weak_from_this();
  sh_->Tray(
      "Pelmora", false, items,
      [weak](const std::string& id) {
        if (auto self = weak.lock()) self->choose(id);
      },
      [weak] {
        if (auto self = weak.lock()) self->openWait();
      });
}

void winUI::choose(const std::string& id) {
  auto self = shared_from_this();
  if (id == "open") {
    openWait();
  } else if (id == "desktop") {
    a_->go([self] { self->a_->toggleDesktop(); });
  } else if (id == "desktopPerm") {
    // The guide asks the automation engine, which may take seconds: not on the tray's thread.
    if (auto guide = p_.bridge.openGuide) a_->go([guide] { guide(""); });
  } else if (id == "dashboard") {
    std::function<void(const std::string&)> show;
    {
      std::lock_guard lk(a_->mu);
      show = a_->showWindow;
    }
    // The tray runs on the main thread, which showing the window waits for.
    if (show) a_->go([show] { show("computer"); });
  } else if (id == "quit") {
    quit();
  }
}

void winUI::quit() {
  {
    std::lock_guard lk(mu_);
    quitting_ = true;
  }
  auto sh = sh_;
  (void)onMain(*sh, [sh] { sh->Quit(); });
}

void winUI::openWin() {
  if (auto w = current()) {
    w->Show();
    w->Focus();
    return;
  }
  const std::string dir = a_->d->dir();
  const double z = savedZoom(dir);
  const std::string theme = savedTheme(dir);
  const bool dark = theme == "dark" || (theme == "system" && sh_->Dark());
  winOptions o;
  o.background = dark ? kDarkBackground : kLightBackground;
  zoomWindowOptions(z, o);

  std::weak_ptr<winUI> weak = weak_from_this();
  auto holder = std::make_shared<shellWindow*>(nullptr);
  winEvents ev;
  ev.closing = [weak, holder] {
    if (auto self = weak.lock()) self->closing(*holder);
  };
  ev.key = [weak](winKey k) {
    if (auto self = weak.lock()) self->onKey(k);
  };
  ev.call = [weak](std::string_view name, std::string_view args) -> base::Result<std::string> {
    auto self = weak.lock();
    if (!self) return base::Fail("창이 닫힘");
    return self->bridge_->Call(name, args);
  };
  std::shared_ptr<shellWindow> w = sh_->NewWindow(o, std::move(ev));
  if (!w) return;
  *holder = w.get();
  const double used = zoomOnWindow(*w, z);
  {
    std::lock_guard lk(a_->mu);
    a_->zoomAt = used;
  }
  bool wasAsked;
  {
    std::lock_guard lk(mu_);
    win_ = w;
    wasAsked = asked_;
    asked_ = true;
  }
  if (p_.ctl.window) p_.ctl.window(true);
  w->Show();
  w->Focus();
  if (!wasAsked && notes_.ok()) {
    auto self = shared_from_this();
    a_->go([self] {
      if (auto st = self->sh_->NotesAsk(); !st) {
        self->log("알림 허용 묻기 실패: " + st.error().Text());
      }
    });
  }
}

void winUI::closing(shellWindow* w) {
  std::shared_ptr<shellWindow> gone;
  {
    std::lock_guard lk(mu_);
    if (win_ && win_.get() == w) {
      gone = std::move(win_);
      win_ = nullptr;
      if (p_.unwatchSpace) p_.unwatchSpace();
    }
  }
  if (p_.ctl.window) p_.ctl.window(false);
  // The shell is inside the window's own event: it is let go once that has returned.
  if (gone) sh_->Post([gone] {});
  if (p_.unwatchQuick) a_->go(p_.unwatchQuick);
}

void winUI::onKey(winKey k) {
  auto self = shared_from_this();
  auto step = [self](int s) {
    self->a_->go([self, s] {
      auto r = zoomBy(*self->a_, s);
      if (!r.saved) self->log("확대 기억 실패: " + r.saved.error().Text());
    });
  };
  auto w = current();
  switch (k) {
    case winKey::zoomReset:
      return step(0);
    case winKey::zoomIn:
      return step(+1);
    case winKey::zoomOut:
      return step(-1);
    case winKey::reload:
    case winKey::forceReload:
      if (w) w->Reload(k == winKey::forceReload);
      return;
    case winKey::fullScreen:
      if (w) w->ToggleFullscreen();
      return;
    case winKey::close:
      if (w) w->Close();
      return;
    case winKey::quit:
      // The key arrives on the main thread; quitting waits for it.
      a_->go([self] { self->quit(); });
      return;
  }
}

void winUI::refresh() {
  const std::string& lang = a_->d->lang();
  const bool dot = needsSetup(*a_);
  std::string text;
  {
    std::lock_guard lk(a_->mu);
    if (!a_->online) {
      text = t(lang, "trayOffline");
    } else if (dot) {
      text = t(lang, "traySetup");
    } else if (a_->email.empty()) {
      text = t(lang, "trayOnline");
    } else {
      text = t(lang, "trayOnlineAs", {a_->email});
    }
  }
  bool textChanged, dotChanged;
  {
    std::lock_guard lk(mu_);
    textChanged = text != shown_;
    dotChanged = dot != dot_;
    shown_ = text;
    dot_ = dot;
  }
  if (!textChanged && !dotChanged) return;
  if (textChanged && p_.ctl.tray) p_.ctl.tray(text);
  auto sh = sh_;
  sh->Post([sh, text, dot, textChanged, dotChanged] {
    if (textChanged) sh->TrayLabel("status", text);
    if (dotChanged) sh->TrayDot(dot);
  });
}

void winUI::refreshDesktop() {
  if (!desktopItem()) return;
  const bool on = a_->computer->State().allowed;
  auto sh = sh_;
  sh->Post([sh, on] { sh->TrayChecked("desktop", on); });
}

bool winUI::watching() {
  {
    std::lock_guard lk(mu_);
    if (!win_ || quitting_) return false;
  }
  struct answer {
    std::mutex mu;
    std::optional<bool> v;
    base::Latch done;
  };
  auto ans = std::make_shared<answer>();
  auto self = shared_from_this();
  a_->go([self, ans] {
    bool looking = false;
    (void)onMain(*self->sh_, [&] {
      if (auto w = self->current()) looking = w->Focused() && !w->Minimised();
    });
    std::lock_guard lk(ans->mu);
    ans->v = looking;
    ans->done.Close();
  });
  if (!ans->done.WaitFor(p_.watchingWait > base::Duration::zero() ? p_.watchingWait : 1s)) {
    return false;
  }
  std::lock_guard lk(ans->mu);
  return ans->v.value_or(false);
}

void winUI::closeWin() {
  if (!isOpen()) return;
  auto self = shared_from_this();
  sh_->Post([self] {
    if (auto w = self->current()) w->Close();
  });
}

void winUI::raiseWin() {
  if (!isOpen()) return;
  auto self = shared_from_this();
  sh_->Post([self] {
    if (auto w = self->current()) {
      w->Show();
      w->Focus();
    }
  });
}

void winUI::showSection(const std::string& name) {
  const bool wasOpen = isOpen();
  openWait();
  if (wasOpen) emit("section", name);
}

void winUI::emit(const std::string& event, const std::string& text) {
  if (auto w = current()) w->Emit(event, text);
}

double winUI::zoomWin(double z) {
  auto self = shared_from_this();
  (void)onMain(*sh_, [&] {
    if (auto w = self->current()) z = zoomOnWindow(*w, z);
  });
  return z;
}

void winUI::clicked(const std::string& id) {
  if (p_.runNoteClicked && p_.runNoteClicked(id)) return;
  openWait();
}

void winUI::started() {
  {
    std::lock_guard lk(mu_);
    if (started_) return;
    started_ = true;
  }
  auto self = shared_from_this();
  a_->go([self] {
    const int code = self->a_->loop();
    if (code == 75) {
      (self->p_.exitNow ? self->p_.exitNow : [](int c) { ::_exit(c); })(75);
      return;
    }
    (void)self->exit_.TryPush(code);
    auto sh = self->sh_;
    (void)onMain(*sh, [sh] { sh->Quit(); });
  });
  a_->go([self] { self->watchRequests(); });
}

void winUI::watchRequests() {
  const auto every = p_.requestsEvery > base::Duration::zero() ? p_.requestsEvery : 1s;
  const std::string dir = a_->d->dir();
  while (base::Sleep(a_->ctx, every)) {
    if (!state::takeWindowRequest(dir)) continue;
    // This system has no event for a second start: the marker stands for it.
    openWait();
    (void)a_->nudge.TryPush("reopen");
  }
}

int winUI::run() {
  bridge_ = std::make_shared<Bridge>(a_, p_.bridge);
  fillHooks();
  buildTray();
  notes_.Startup();

  // The shell keeps its events after it ends; they hold the window part only weakly, so the
  // shell and the window part (and through it the application) never keep each other alive.
  std::weak_ptr<winUI> weak = weak_from_this();
  shellEvents ev;
  ev.started = [weak] {
    if (auto self = weak.lock()) self->started();
  };
  ev.shutdown = [weak] {
    auto self = weak.lock();
    if (!self) return;
    bool s;
    {
      std::lock_guard lk(self->mu_);
      s = self->started_;
    }
    if (s && self->p_.quitCleanup) self->p_.quitCleanup();
    (void)self->notes_.Shutdown();
  };
  ev.noteClicked = [weak](const std::string& id) {
    // A click runs the window open on the main thread and waits: not on the shell's thread.
    if (auto self = weak.lock()) self->a_->go([self, id] { self->clicked(id); });
  };
  ev.log = [weak](const std::string& line) {
    const std::string trimmed(base::text::TrimSpace(line));
    if (auto self = weak.lock()) self->log("창: " + trimmed);
  };
  auto st = sh_->Run(std::move(ev));

  bool wasStarted;
  {
    std::lock_guard lk(mu_);
    wasStarted = started_;
  }
  if (!wasStarted) {
    if (!st) log("창 시작 실패, 창 없이 돈다: " + st.error().Text());
    clearHooks(*a_);
    return a_->loop();
  }
  if (!st) log("창 끝남: " + st.error().Text());
  a_->cancel();
  auto code = exit_.PopFor(p_.exitWait > base::Duration::zero() ? p_.exitWait : 15s);
  // The shell has ended: nothing may reach it through the hooks any more.
  clearHooks(*a_);
  return code.value_or(0);
}

}  // namespace

int runWindowOn(std::shared_ptr<app> a, base::Result<std::shared_ptr<shell>> sh,
                windowParts parts) {
  if (auto trouble = windowFileTrouble(a->d->dir())) a->d->log(*trouble);
  if (!sh) {
    a->d->log("창 시작 실패, 창 없이 돈다: " + sh.error().Text());
    clearHooks(*a);
    return a->loop();
  }
  auto ui = std::make_shared<winUI>(a, *sh, std::move(parts));
  return ui->run();
}

// What the window takes of the parts built here: the chat side's clean-up at quit, the
// notices' clicks and the relays' unwatching when the window closes (the page's chat and relay
// operations reach the app record directly).
windowParts appWindowParts(const std::shared_ptr<app>& a) {
  windowParts p;
  std::weak_ptr<app> weak = a;
  p.quitCleanup = [weak] {
    if (auto self = weak.lock(); self && self->chat) self->chat->quitCleanup();
  };
  p.runNoteClicked = [weak](const std::string& id) {
    auto self = weak.lock();
    return self && self->runNoteClicked(id);
  };
  p.unwatchSpace = [weak] {
    if (auto self = weak.lock()) self->unwatchSpace();
  };
  p.unwatchQuick = [weak] {
    if (auto self = weak.lock()) self->unwatchQuick();
  };
  // The page's buttons of computer control, unpairing, removal and the terminal history.
  p.bridge.allowFromSetup = [weak] {
    if (auto self = weak.lock()) self->allowFromSetup();
  };
  p.bridge.recheckPerms = [weak] {
    if (auto self = weak.lock()) self->recheckPerms();
  };
  p.bridge.openGuide = [weak](const std::string& kind) {
    if (auto self = weak.lock(); self && self->computer) self->computer->OpenGuideFor(kind);
  };
  p.bridge.resetPerm = [weak](const std::string& kind) -> base::Status {
    auto self = weak.lock();
    if (!self || !self->computer) return base::Fail("unavailable");
    return self->computer->ResetPerm(kind);
  };
  p.bridge.unpair = [weak] {
    auto self = weak.lock();
    return self && self->unpair();
  };
  p.bridge.uninstall = [weak] {
    auto self = weak.lock();
    return self && self->uninstall();
  };
  p.bridge.terminalHistory = [weak](int newest) -> std::string {
    auto self = weak.lock();
    if (!self) return "";
    auto list = terminal::ReadHistory(self->d->dir(), static_cast<size_t>(newest));
    if (!list || list->empty()) return "";
    return base::json::Encode(*list);
  };
  return p;
}

int runWindow(std::shared_ptr<app> a) {
  // Without a display the shell cannot start: its module and libraries are then never loaded,
  // so a run without a window stays as small as it was.
  if (!windowPossible(a->d->getenv)) return runWindowOn(a, base::Fail("화면에 붙을 수 없음"), {});
  auto exe = a->d->self.Exe ? a->d->self.Exe() : base::Result<std::string>(base::Fail("no exe"));
  return runWindowOn(a, exe ? loadShell(*exe) : base::Fail(exe.error()), appWindowParts(a));
}

}  // namespace pelmora::cmd
