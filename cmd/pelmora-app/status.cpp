#include "cmd/pelmora-app/status.h"

#include "cmd/pelmora-app/computer/consent_cmd.h"
#include "cmd/pelmora-app/setup.h"
#include "cmd/pelmora-app/texts.h"
#include "internal/link/token.h"
#include "internal/state/lock.h"

namespace pelmora::cmd {

int status(deps& d) {
  std::string dir = d.dir();
  bool running = state::AppLockHeld(dir);
  const std::string& lang = d.lang();
  auto yesNo = [&](bool v) { return t(lang, v ? "yes" : "no"); };
  d.println(t(lang, "statusVersion", {consts::kVersion}));
  d.println(t(lang, "statusPaired", {yesNo(!link::LoadToken(dir).empty())}));
  d.println(t(lang, "statusRunning", {yesNo(running)}));
  d.println(t(lang, "statusAuto", {yesNo(d.sched.AppEnabled())}));
  d.println(desktopStatus(d));
  return 0;
}

int stop(deps& d) {
  stopRunning(d);
  d.println(t(d.lang(), "stopped"));
  return 0;
}

}  // namespace pelmora::cmd
