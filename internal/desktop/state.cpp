#include "internal/desktop/state.h"

#include "internal/desktop/service.h"

namespace pelmora::desktop {

bool sameState(const State& a, const State& b) {
  return a.allowed == b.allowed && a.perm == b.perm && a.screen == b.screen &&
         a.engine == b.engine && a.engineVersion == b.engineVersion && a.terminal == b.terminal &&
         a.grants == b.grants;
}

desktop::State Service::stateLocked() const {
  desktop::State s;
  s.allowed = consent.Choice == "allowed";
  s.engineVersion = c.Version;
  auto term = grants.find("terminal");
  s.terminal = term == grants.end() || term->second != "off";
  if (c.Available) {
    s.engine = failed ? "failed" : "ready";
    for (std::string_view kind : kGrantKinds) {
      auto it = grants.find(std::string(kind));
      s.grants[std::string(kind)] = it != grants.end() && it->second == "off" ? "off" : "on";
    }
    s.perm = perm;
    s.screen = screen;
  }
  return s;
}

desktop::State Service::State() const {
  std::lock_guard lk(mu);
  return stateLocked();
}

void Service::SendState() {
  std::lock_guard send(sendMu);
  desktop::State s = State();
  sent = s;
  if (OnState) OnState(s);
}

void Service::changed() {
  std::lock_guard send(sendMu);
  desktop::State s = State();
  if (sent && sameState(*sent, s)) return;
  sent = s;
  if (OnState) OnState(s);
}

}  // namespace pelmora::desktop
