#include "internal/desktop/consent.h"
#include "internal/desktop/engine.h"
#include "internal/desktop/names.h"
#include "internal/desktop/service.h"

namespace pelmora::desktop {

namespace {

bool on(const std::map<std::string, std::string>& grants, const std::string& kind) {
  auto it = grants.find(kind);
  return it == grants.end() || it->second != "off";
}

}  // namespace

desktop::Consent Service::Consent() const {
  std::lock_guard lk(mu);
  return consent;
}

bool Service::allowed() const {
  std::lock_guard lk(mu);
  return consent.Choice == "allowed";
}

bool Service::TerminalOn() const {
  std::lock_guard lk(mu);
  return on(grants, "terminal");
}

std::map<std::string, std::string> Service::Grants() const {
  std::lock_guard lk(mu);
  std::map<std::string, std::string> out;
  for (std::string_view kind : kGrantKinds) {
    std::string k(kind);
    out[k] = on(grants, k) ? "on" : "off";
  }
  return out;
}

bool Service::blocked(std::string_view app) const { return desktop::blocked(app, TerminalOn()); }

std::optional<Result> Service::needGrant(std::string_view kind) const {
  if (kind.empty()) return std::nullopt;
  std::lock_guard lk(mu);
  auto it = grants.find(std::string(kind));
  if (it != grants.end() && it->second == "off") {
    return failure("grant_needed", "the person turned this off in the Pelmora app");
  }
  return std::nullopt;
}

base::Status Service::SetAllowed(bool allow) {
  desktop::Consent next{.Choice = allow ? "allowed" : "later"};
  // Stamped once, so the record on disk and the one in memory agree.
  next.At = nowUTC();
  if (auto st = SaveConsent(c.Dir, next.Choice, next.At, false); !st) return st;

  enginePtr e;
  std::shared_ptr<guideChannel> stop;
  {
    std::lock_guard lk(mu);
    consent = next;
    if (!allow) {
      e = std::move(eng);
      eng.reset();
      ++gen;
      stop = std::move(guideStop);
      guideStop.reset();
      guideOpen = false;
    }
  }
  if (!allow) {
    if (stop) stop->Close();
    retire(e, false);
    if (c.Recorder) c.Recorder->Halt();
    if (OnTerminalOff) OnTerminalOff();
  }
  changed();
  return {};
}

namespace {

// What switching grants off asks for, done once the service lock is released: real input
// switched off ends the companion engine at once, terminal commands switched off stop theirs.
void actOnOff(Service& s, const enginePtr& e, bool physicalOff, bool terminalOff) {
  if (physicalOff && e) {
    if (auto p = e->takePhysical(false)) p->kill();
  }
  if (terminalOff && s.OnTerminalOff) s.OnTerminalOff();
}

}  // namespace

base::Status Service::SetGrant(std::string_view kind, bool turnOn) {
  if (!grantKind(kind)) return base::Fail(errUnknownGrant);
  enginePtr e;
  {
    std::lock_guard lk(mu);
    auto next = grants;
    next[std::string(kind)] = turnOn ? "on" : "off";
    if (auto st = saveGrants(c.Dir, next); !st) return st;
    grants = std::move(next);
    e = eng;
  }
  actOnOff(*this, e, !turnOn && kind == "physical", !turnOn && kind == "terminal");
  changed();
  return {};
}

void Service::reloadGrants() {
  auto loaded = LoadGrants(c.Dir);
  enginePtr e;
  bool physicalOff = false, terminalOff = false;
  {
    std::lock_guard lk(mu);
    if (closed || loaded == grants) return;
    physicalOff = on(grants, "physical") && !on(loaded, "physical");
    terminalOff = on(grants, "terminal") && !on(loaded, "terminal");
    grants = std::move(loaded);
    e = eng;
  }
  actOnOff(*this, e, physicalOff, terminalOff);
  changed();
}

void Service::WatchGrants(const base::Context& ctx, base::Duration interval) {
  while (clock().Sleep(ctx, interval)) reloadGrants();
}

}  // namespace pelmora::desktop
