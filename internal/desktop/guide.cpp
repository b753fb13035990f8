#include <memory>
#include <string>
#include <utility>

#include "internal/desktop/cli.h"
#include "internal/desktop/privacy.h"
#include "internal/desktop/service.h"

// The permission guide: the engine shows the person where to turn the app on, and a task of
// its own polls until the permission arrives, the guide's time is up, or it is stopped.
namespace pelmora::desktop {

namespace {

constexpr std::string_view kGranted = "granted";
constexpr std::string_view kDenied = "denied";

}  // namespace

void Service::startGuide(bool force) {
  std::shared_ptr<guideChannel> stop;
  {
    std::lock_guard lk(mu);
    if (closed || guideOpen) return;
    base::TimePoint now = clock().Now();
    if (!force && lastGuide && now - *lastGuide < c.GuideEvery) return;
    auto [ctx, cancel] = base::WithCancel(life);
    stop = std::make_shared<guideChannel>(guideChannel{ctx, cancel});
    guideOpen = true;
    lastGuide = now;
    guideStop = stop;
    ++guides;
  }
  bool started = tasks_.Go([this, stop] {
    guide(stop);
    std::lock_guard lk(mu);
    --guides;
  });
  if (!started) {
    (void)endGuide(stop);
    std::lock_guard lk(mu);
    --guides;
  }
}

void Service::guide(const std::shared_ptr<guideChannel>& stop) {
  bool armed;
  {
    std::lock_guard lk(mu);
    armed = perm != kGranted || screen == kDenied;
    if (armed) connectArmed = true;
  }
  // The engine shows its own guide; whether it could does not matter, the polls follow.
  if (auto p = enginePath()) {
    (void)cli(kPermissionsCommandTimeout, *p, engineEnv(), {"permissions", "--guide"});
  }
  const base::TimePoint deadline = clock().Now() + c.GuideFor;
  for (;;) {
    // Whoever closed the stop channel has already closed the guide.
    if (!clock().Sleep(stop->ctx, c.PollEvery)) return;
    auto w = checkPerms();
    if (w && w->perm == kGranted) {
      if (endGuide(stop) && armed && OnGranted) {
        if (waitScreen(deadline) && takeArmed()) OnGranted();
      }
      return;
    }
    if (clock().Now() >= deadline) break;
  }
  (void)endGuide(stop);
}

bool Service::endGuide(const std::shared_ptr<guideChannel>& stop) {
  std::lock_guard lk(mu);
  if (guideStop != stop) return false;
  guideOpen = false;
  guideStop.reset();
  return true;
}

bool Service::waitScreen(base::TimePoint deadline) {
  {
    std::lock_guard lk(mu);
    if (screenWait) return false;
    screenWait = true;
  }
  struct clear {
    Service* s;
    ~clear() {
      std::lock_guard lk(s->mu);
      s->screenWait = false;
    }
  } guard{this};
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (screen != kDenied) return true;
      if (closed || consent.Choice != "allowed" || clock().Now() >= deadline) return false;
    }
    if (!clock().Sleep(life, c.PollEvery)) return false;
    (void)checkPerms();
  }
}

bool Service::takeArmed() {
  std::lock_guard lk(mu);
  return std::exchange(connectArmed, false);
}

int Service::Guides() const {
  std::lock_guard lk(mu);
  return guides;
}

void Service::openPane(const std::string& anchor) {
  // Whether System Settings came up is not ours to act on: the guide follows either way.
  if (c.OpenSettings) (void)c.OpenSettings(anchor);
}

void Service::OpenGuide() { OpenGuideFor(""); }

void Service::OpenGuideFor(std::string_view kind) {
  if (!allowed() || !c.Available || !darwin()) return;
  std::string anchor;
  if (kind == "ax") {
    anchor = kPaneAccessibility;
  } else if (kind == "screen") {
    anchor = kPaneScreenCapture;
  } else {
    anchor = permOf() == kGranted ? kPaneScreenCapture : kPaneAccessibility;
  }
  openPane(anchor);
  if (kind == "ax" && permOf() == kGranted) return;
  if (kind == "screen" && screenOf() == kGranted) return;
  startGuide(true);
}

base::Status Service::ResetPerm(std::string_view kind) {
  std::string service, anchor;
  if (kind == "ax") {
    service = "Accessibility";
    anchor = kPaneAccessibility;
  } else if (kind == "screen") {
    service = "ScreenCapture";
    anchor = kPaneScreenCapture;
  } else {
    return base::Fail(errResetBad);
  }
  if (!allowed() || !c.Available || !darwin() || !c.ResetPerm) {
    return base::Fail(errResetUnsupported);
  }
  auto w = readPerms();
  if (!w) return base::Fail(errResetUnknown);
  const std::string& word = kind == "ax" ? w->perm : w->screen;
  if (word == kDenied) {
    if (auto st = c.ResetPerm(service); !st) {
      return base::Fail(errResetFailed,
                        std::string(errResetFailed.name) + ": " + st.error().Text());
    }
    openPane(anchor);
    startGuide(true);
    return {};
  }
  if (word == kGranted) {
    setPerms(w->perm, w->screen);
    return base::Fail(errResetGranted);
  }
  return base::Fail(errResetUnknown);
}

}  // namespace pelmora::desktop
