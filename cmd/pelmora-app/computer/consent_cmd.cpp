#include "cmd/pelmora-app/computer/consent_cmd.h"

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/platform.h"
#include "cmd/pelmora-app/texts.h"
#include "internal/desktop/consent.h"
#include "internal/fsx/fsx.h"
#include "internal/link/token.h"
#include "internal/state/lock.h"

namespace pelmora::cmd {

using namespace std::chrono_literals;

int setConsentCmd(deps& d, bool allow) {
  const std::string& lang = d.lang();
  if (!d.desktopAvail) {
    d.println(t(lang, "desktopUnavailable"));
    return 1;
  }
  if (allow) {
    // The window is where computer control is turned on; where none can open, pointing there
    // would send the person looking for a button that cannot appear.
    d.println(t(lang, windowPossible(d.getenv) ? "desktopAllowInWindow" : "desktopAllowNoDisplay"));
    return 1;
  }
  std::string dir = d.dir();
  if (link::LoadToken(dir).empty()) {
    d.println(t(lang, "desktopNotPaired"));
    return 1;
  }
  if (auto st = desktop::SaveConsent(dir, "later", "", false); !st) {
    d.log("컴퓨터 조작 대답 기록 실패: " + st.error().Text());
    d.println(st.error().Text());
    return 1;
  }
  d.log("터미널에서 컴퓨터 조작을 껐다 (pelmora-app deny)");
  d.println(t(lang, "desktopDeniedWindow"));
  if (state::AppLockHeld(dir)) {
    // The running copy reads the record again at its next tick; a marker that cannot be
    // written leaves computer control on there until it restarts.
    (void)fsx::WriteFile(fsx::Join(dir, kConsentMarker), "", 0600);
  } else {
    d.println(t(lang, "desktopNotRunning"));
  }
  return 0;
}

int setTerminalCmd(deps& d, bool) {
  d.println(t(d.lang(), "terminalInWindow"));
  return 1;
}

bool takeConsentChange(const std::string& dir) {
  return fsx::Remove(fsx::Join(dir, kConsentMarker)).has_value();
}

std::string desktopStatus(deps& d) {
  const std::string& lang = d.lang();
  std::string state;
  if (!d.desktopAvail) {
    state = t(lang, "desktopStateNone");
  } else if (desktop::LoadConsent(d.dir()).Choice == "allowed") {
    state = t(lang, "desktopStateOn");
  } else {
    state = t(lang, "desktopStateOffWindow");
  }
  return t(lang, "statusDesktop", {state});
}

void app::consentLoop() {
  const std::string dir = d->dir();
  // A marker from before this start is stale: the service has just read the record.
  (void)takeConsentChange(dir);
  while (clock->Sleep(ctx, 1s)) {
    if (!takeConsentChange(dir)) continue;
    bool on = desktop::LoadConsent(dir).Choice == "allowed";
    d->log(std::string("터미널 명령으로 컴퓨터 조작 대답이 바뀌었다 (켜짐 ") +
           (on ? "true" : "false") + ")");
    setDesktop(on);
  }
}

}  // namespace pelmora::cmd
