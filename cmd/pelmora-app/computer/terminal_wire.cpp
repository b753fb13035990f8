#include "cmd/pelmora-app/computer/terminal_wire.h"

#include <string>
#include <utility>

#include "cmd/pelmora-app/app.h"
#include "internal/base/json.h"

namespace pelmora::cmd {

std::shared_ptr<terminal::Service> newTerminal(app& a) {
  const deps& d = *a.d;
  std::weak_ptr<desktop::Service> computer = a.computer;
  auto s = terminal::New(terminal::Config{
      .Dir = d.dir(),
      .Gate =
          [computer] {
            auto c = computer.lock();
            if (!c) return std::pair<bool, bool>(false, false);
            return std::pair<bool, bool>(c->TerminalOn(), c->allowed());
          },
      .GOOS = d.goos,
      .Zsh = d.tools.zsh,
  });
  s->Lang = d.lang();
  app* self = &a;  // the services live in the app record and never outlive it
  a.computer->OnTerminalOff = [self] {
    self->d->log("터미널 명령이 꺼져 돌던 명령을 모두 끈다");
    std::weak_ptr<terminal::Service> weak = self->terminal;
    self->go([weak] {
      if (auto t = weak.lock()) t->StopAllFor("off");
    });
  };
  return s;
}

void wireTerminal(app& a) {
  a.terminal = newTerminal(a);
  app* self = &a;  // parts live inside the app record and never outlive it
  self->parts.terminalCall = [self](const link::ServerMsg& m) {
    if (m.ID.empty()) return;
    self->go([self, id = m.ID, args = m.Args.text] {
      pelmora::terminal::Result r = self->terminal->Call(self->ctx, args);
      auto st = self->client->SendTerminalResult(id, base::json::Encode(r));
      if (!st && !self->ctx.Done()) {
        self->d->log("터미널 명령 결과를 보내지 못함: " + st.error().Text());
      }
    });
  };
  self->parts.terminalBusy = [self] { return self->terminal->Busy(); };
  self->parts.terminalCloseFor = [self](const std::string& reason) {
    self->terminal->CloseFor(reason);
  };
}

}  // namespace pelmora::cmd
