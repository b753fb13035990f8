#include <string>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/texts.h"

// The app core's side of the privacy permissions: whether the setup screen is needed, its
// Allow button, and the loop that notices a permission the person grants or takes away.
namespace pelmora::cmd {

namespace {

bool darwin(const deps& d) { return d.goos == "darwin"; }

}  // namespace

bool app::setup() {
  if (!d->desktopAvail) return false;
  desktop::Consent consent = computer->Consent();
  if (consent.Choice.empty()) return true;
  if (consent.Choice != "allowed" || !darwin(*d)) return false;
  desktop::State st = computer->State();
  return st.perm == "denied" || st.screen == "denied";
}

void app::allowFromSetup() {
  // Read before the consent is saved, so the state the window sees right after is current.
  if (auto st = computer->ProbePerms(); !st) d->log("권한 확인 실패: " + st.error().Text());
  if (auto st = computer->SetAllowed(true); !st) {
    d->log("컴퓨터 조작 대답 기록 실패: " + st.error().Text());
    return;
  }
  if (ctx.Done()) return;
  computer->Activate(false);
  desktop::State st = computer->State();
  if (st.perm == "granted" && st.screen != "denied") {
    notifyText(t(d->lang(), "desktopConnected"));
  }
}

void app::recheckPerms() {
  if (!d->desktopAvail || !darwin(*d) || ctx.Done()) return;
  base::Status st = computer->CheckPerms();
  bool wasFailing;
  {
    std::lock_guard lk(mu);
    wasFailing = permFailed;
    permFailed = !st;
  }
  if (!st && !wasFailing) d->log("권한 확인 실패: " + st.error().Text());
}

void app::permLoop() {
  if (!d->desktopAvail || !darwin(*d)) return;
  base::TimePoint last = clock->Now();
  // The re-read runs here, so a slow one delays the next tick; missed ticks are not made up.
  while (clock->Sleep(ctx, permFast)) {
    if (!computer->State().allowed) continue;
    std::function<bool()> open;
    {
      std::lock_guard lk(mu);
      open = windowOpen;
    }
    bool fast = open && open() && setup();
    base::TimePoint now = clock->Now();
    if (!fast && now - last < permSlow) continue;
    recheckPerms();
    last = now;
  }
}

}  // namespace pelmora::cmd
