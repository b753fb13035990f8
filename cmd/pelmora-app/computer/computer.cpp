#include "cmd/pelmora-app/computer/computer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/computer/consent_cmd.h"
#include "cmd/pelmora-app/computer/terminal_wire.h"
#include "cmd/pelmora-app/texts.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/fsx/fsx.h"
#include "internal/recorder/locate.h"
#include "internal/recorder/recorder.h"
#include "internal/state/window_request.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTerminalNoticeFile = "terminal-notice-seen";
// How often the grant file is read again while no window can change the grants.
constexpr base::Duration kWatchGrantsEvery = 1s;

}  // namespace

std::shared_ptr<desktop::Service> newComputer(app& a) {
  const deps& d = *a.d;
  desktop::Config cfg{
      .GOOS = d.goos,
      .Dir = d.dir(),
      .Available = d.desktopAvail,
      .Locate = d.desktopLocate,
      .Clipboard = d.clipboard,
      .PointAt = d.pointAt,
      .Front = d.front,
      .HumanIdle = d.humanIdle,
      .Activate = d.activate,
  };
  if (d.goos == "darwin") {
    cfg.ResetPerm = [tools = d.tools](const std::string& service) {
      return desktop::ResetTCC(tools, service);
    };
  }
  if (d.recLocate) {
    std::weak_ptr<deps> logTo = a.d;
    cfg.Recorder = recorder::New(recorder::Config{
        .Locate = d.recLocate,
        .Dir = recorder::DefaultDir(d.home),
        .Log =
            [logTo](std::string_view line) {
              if (auto dd = logTo.lock()) dd->log(line);
            },
    });
  }
  auto s = desktop::New(std::move(cfg));
  // Sessions an earlier run left open are ended in the background; a first engine start waits
  // for the sweep to finish.
  std::weak_ptr<desktop::Service> weak = s;
  a.go([weak] {
    if (auto svc = weak.lock()) svc->EndStaleSessions();
  });

  app* self = &a;  // the service lives in the app record and never outlives it
  s->OnState = [self](const desktop::State& st) {
    // A state that cannot be sent is dropped: the next change or link-up sends it again.
    (void)self->client->SendDesktopState(base::json::Encode(st));
    std::function<void()> hook;
    {
      std::lock_guard lk(self->mu);
      hook = self->onDesktop;
    }
    if (hook) hook();
  };
  s->OnGranted = [self] { self->notifyText(t(self->d->lang(), "desktopConnected")); };
  s->OnPermLost = [self] { self->permLost(); };
  s->OnScreenNeeded = [self] { self->screenNeeded(); };
  return s;
}

void wireComputer(app& a) {
  app* self = &a;  // parts live inside the app record and never outlive it
  a.computer = newComputer(a);

  self->parts.linkUp = [self] { self->linkUp(); };
  self->parts.linkDown = [self] { self->linkDown(); };
  self->parts.desktopCall = [self](const link::ServerMsg& m) { self->desktopCall(m); };
  self->parts.computerBusy = [self] { return self->computer->Busy(); };
  self->parts.computerClose = [self] { self->computer->Close(); };
  self->parts.watchGrants = [self] { self->computer->WatchGrants(self->ctx, kWatchGrantsEvery); };
  if (self->d->desktopAvail) {
    self->parts.loops.push_back([self] { self->consentLoop(); });
    self->parts.loops.push_back([self] { self->permLoop(); });
  }

  wireTerminal(a);
}

void app::linkUp() {
  {
    std::lock_guard lk(mu);
    if (linkCtx) linkCancel();
    auto [c, cancelLink] = base::WithCancel(ctx);
    linkCtx = c;
    linkCancel = cancelLink;
  }
  computer->SendState();
  std::call_once(desktopOnce, [this] {
    auto self = shared_from_this();
    go([self] { self->desktopStart(); });
  });
}

void app::linkDown() {
  std::lock_guard lk(mu);
  if (linkCtx) linkCancel();
  linkCtx.reset();
  linkCancel = {};
}

void app::desktopStart() {
  if (!d->desktopAvail) return;
  desktop::Consent consent = computer->Consent();
  if (consent.Choice == "allowed") {
    computer->Activate(false);
    terminalNotice(false);
    return;
  }
  if (consent.Choice == "later") return;
  bool window;
  {
    std::lock_guard lk(mu);
    window = hasWindow;
  }
  if (!window) {
    d->log("창을 띄우지 못해 컴퓨터 조작 준비 화면을 보일 수 없다. 컴퓨터 조작은 꺼져 있다");
  }
}

void app::setDesktop(bool on) {
  if (auto st = computer->SetAllowed(on); !st) {
    d->log("컴퓨터 조작 대답 기록 실패: " + st.error().Text());
    return;
  }
  if (on && !ctx.Done()) {
    computer->Activate(true);
    terminalNotice(true);
  }
}

void app::toggleDesktop() { setDesktop(!computer->State().allowed); }

void app::desktopCall(const link::ServerMsg& m) {
  if (m.ID.empty()) return;
  base::Context callCtx;
  {
    std::lock_guard lk(mu);
    callCtx = linkCtx ? *linkCtx : ctx;
  }
  auto self = shared_from_this();
  go([self, callCtx, id = m.ID, tool = m.Tool, args = m.Args.text] {
    desktop::Result r = self->computer->Call(callCtx, tool, args);
    auto st = self->client->SendDesktopResult(id, base::json::Encode(r));
    if (!st && !callCtx.Done()) {
      self->d->log("컴퓨터 조작 결과를 보내지 못함: " + st.error().Text());
    }
  });
}

void app::notifyText(const std::string& text) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lk(mu);
    hook = notify;
  }
  if (hook) {
    hook(text);
  } else if (d->notify) {
    d->notify(text);
  }
}

std::string app::terminalNoticePath() const { return fsx::Join(d->dir(), kTerminalNoticeFile); }

std::string app::terminalNoticeState() const {
  auto text = fsx::ReadFile(terminalNoticePath(), 4096);
  if (!text) return {};
  return std::string(base::text::TrimSpace(*text));
}

void app::terminalNotice(bool quiet) {
  if (!computer->allowed() || !computer->TerminalOn()) return;
  // Created only when it is not there yet, so the notice comes at most once per app folder.
  int fd = ::open(terminalNoticePath().c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  constexpr std::string_view kNotified = "notified";
  (void)!::write(fd, kNotified.data(), kNotified.size());
  ::close(fd);
  if (quiet) return;
  notifyText(t(d->lang(), "terminalNotice"));
}

void app::screenNeeded() {
  d->log("녹화: 화면 기록이 꺼져 있어 준비 화면을 연다");
  bool window;
  {
    std::lock_guard lk(mu);
    window = hasWindow;
  }
  if (!window) {
    notifyText(t(d->lang(), "recordScreenOff"));
    return;
  }
  state::requestWindow(d->dir());
}

void app::permLost() {
  d->log("손쉬운 사용이 꺼짐");
  notifyText(t(d->lang(), "desktopPermLost"));
}

}  // namespace pelmora::cmd
