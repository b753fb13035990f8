#include "cmd/pelmora-app/computer.h"

#include <string>

#include "cmd/pelmora-app/app.h"

namespace pelmora::cmd {
namespace {

// The computer-control state of a build without the automation engine.
constexpr std::string_view kUnavailableState =
    R"({"allowed":false,"perm":"unknown","screen":"unknown","engine":"missing",)"
    R"("engineVersion":"1.4.0","terminal":true})";

// Tool calls are refused before anything runs: computer control is not allowed here.
constexpr std::string_view kDesktopRefusal = R"({"ok":false,"error":"not_allowed"})";
constexpr std::string_view kTerminalRefusal =
    R"({"ok":false,"error":"not_allowed","message":"computer control is not allowed on this computer"})";

}  // namespace

void wireComputer(app& a) {
  app* self = &a;  // parts live inside the app record and never outlive it

  self->parts.linkUp = [self] {
    {
      std::lock_guard lk(self->mu);
      if (self->linkCtx) self->linkCancel();
      auto [ctx, cancel] = base::WithCancel(self->ctx);
      self->linkCtx = ctx;
      self->linkCancel = cancel;
    }
    // A state that cannot be sent is dropped: the next link-up sends it again.
    (void)self->client->SendDesktopState(kUnavailableState);
    std::function<void()> hook;
    {
      std::lock_guard lk(self->mu);
      hook = self->onDesktop;
    }
    if (hook) hook();
  };

  self->parts.linkDown = [self] {
    std::lock_guard lk(self->mu);
    if (self->linkCtx) self->linkCancel();
    self->linkCtx.reset();
    self->linkCancel = {};
  };

  self->parts.desktopCall = [self](const link::ServerMsg& m) {
    if (m.ID.empty()) return;
    base::Context callCtx;
    {
      std::lock_guard lk(self->mu);
      callCtx = self->linkCtx ? *self->linkCtx : self->ctx;
    }
    std::string id = m.ID;
    self->go([self, callCtx, id] {
      auto st = self->client->SendDesktopResult(id, kDesktopRefusal);
      if (!st && !callCtx.Done()) {
        self->d->log("컴퓨터 조작 결과를 보내지 못함: " + st.error().Text());
      }
    });
  };

  self->parts.terminalCall = [self](const link::ServerMsg& m) {
    if (m.ID.empty()) return;
    std::string id = m.ID;
    self->go([self, id] {
      auto st = self->client->SendTerminalResult(id, kTerminalRefusal);
      if (!st && !self->ctx.Done()) {
        self->d->log("터미널 명령 결과를 보내지 못함: " + st.error().Text());
      }
    });
  };
}

}  // namespace pelmora::cmd
