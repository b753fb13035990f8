#include "internal/desktop/perms.h"

#include <tuple>

#include "internal/base/json.h"
#include "internal/desktop/cli.h"
#include "internal/desktop/engine.h"
#include "internal/desktop/service.h"

namespace pelmora::desktop {

namespace {

struct permState {
  std::string state;
  static constexpr auto kJsonFields = std::make_tuple(base::json::F("state", &permState::state));
};
struct permData {
  permState accessibility;
  permState screen_recording;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("accessibility", &permData::accessibility),
                      base::json::F("screen_recording", &permData::screen_recording));
};
struct permOutput {
  bool ok = false;
  permData data;
  static constexpr auto kJsonFields = std::make_tuple(base::json::F("ok", &permOutput::ok),
                                                      base::json::F("data", &permOutput::data));
};

constexpr std::string_view kGranted = "granted";
constexpr std::string_view kDenied = "denied";

Result permDenied() {
  return failure("perm_denied", "Pelmora has to be turned on in macOS Accessibility");
}
Result screenDenied() {
  return failure("screen_denied", "Pelmora has to be turned on in macOS Screen Recording");
}
Result cannotCheck() { return failure("engine_failed", "could not check permissions"); }

}  // namespace

base::Result<permAnswer> parsePerms(std::string_view out) {
  auto parsed = base::json::Decode<permOutput>(out);
  if (!parsed) return base::Fail(parsed.error());
  const std::string& ax = parsed->data.accessibility.state;
  if (ax.empty()) return base::Fail("권한 결과에 손쉬운 사용이 없습니다");
  const std::string& sc = parsed->data.screen_recording.state;
  permAnswer a;
  a.perm = ax == kGranted ? kGranted : kDenied;
  a.screen = sc.empty() ? "unknown" : sc == kGranted ? kGranted : kDenied;
  return a;
}

base::Result<Service::permWords> Service::readPerms() {
  auto p = enginePath();
  if (!p) return base::Fail(p.error());
  cliResult r = cli(kPermissionsCommandTimeout, *p, engineEnv(), {"permissions"});
  auto parsed = parsePerms(r.out);
  // The words count even when the command itself reported a failure.
  if (parsed) return permWords{parsed->perm, parsed->screen};
  if (r.err) return base::Fail(std::move(*r.err));
  return base::Fail(parsed.error());
}

base::Result<Service::permWords> Service::checkPerms() {
  auto words = readPerms();
  if (!words) return words;
  setPerms(words->perm, words->screen);
  return words;
}

base::Status Service::CheckPerms() {
  {
    std::lock_guard lk(mu);
    if (closed || consent.Choice != "allowed") return {};
  }
  if (!c.Available || !darwin()) return {};
  if (auto w = checkPerms(); !w) return base::Fail(w.error());
  return {};
}

base::Status Service::ProbePerms() {
  {
    std::lock_guard lk(mu);
    if (closed) return {};
  }
  if (!c.Available || !darwin()) return {};
  if (auto w = checkPerms(); !w) return base::Fail(w.error());
  return {};
}

void Service::setPerms(std::string_view ax, std::string_view sc) {
  enginePtr stale;
  bool lost = false;
  {
    std::lock_guard lk(mu);
    const std::string oldPerm = perm, oldScreen = screen;
    if (!ax.empty()) perm = ax;
    if (!sc.empty()) screen = sc;
    // An engine started before a permission arrived does not get it: the next call starts a
    // fresh one.
    bool arrived =
        (oldPerm != kGranted && perm == kGranted) || (oldScreen != kGranted && screen == kGranted);
    if (eng && arrived) {
      stale = std::move(eng);
      eng.reset();
    }
    lost = oldPerm == kGranted && perm == kDenied && consent.Choice == "allowed" && !closed;
  }
  retire(stale, false);
  changed();
  if (lost && OnPermLost) OnPermLost();
}

std::string Service::permOf() const {
  std::lock_guard lk(mu);
  return perm;
}

std::string Service::screenOf() const {
  std::lock_guard lk(mu);
  return screen;
}

bool Service::GuideOpen() const {
  std::lock_guard lk(mu);
  return guideOpen;
}

std::optional<Result> Service::permGate(std::string_view tool) {
  std::optional<permWords> read;
  if (permOf() != kGranted) {
    auto w = checkPerms();
    if (!w) return cannotCheck();
    read = *w;
    if (w->perm != kGranted) {
      startGuide(false);
      return permDenied();
    }
  }
  if ((tool == "desktop_screenshot" || tool == "desktop_record") && screenOf() != kGranted) {
    std::string sc;
    if (read) {
      sc = read->screen;
    } else {
      auto w = checkPerms();
      if (!w) return cannotCheck();
      sc = w->screen;
    }
    if (sc != kGranted) return screenDenied();
  }
  return std::nullopt;
}

void Service::Activate(bool open) {
  if (!allowed() || !c.Available) {
    changed();
    return;
  }
  if (!darwin()) return;
  auto w = checkPerms();
  if (!w) {
    changed();
    return;
  }
  if (w->perm == kGranted && w->screen != kDenied) {
    if (open && OnGranted) OnGranted();
    return;
  }
  if (!open) return;
  openPane(std::string(w->perm == kGranted ? kPaneScreenCapture : kPaneAccessibility));
  startGuide(true);
}

}  // namespace pelmora::desktop
