#include <chrono>
#include <string>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/remove.h"
#include "internal/fsx/fsx.h"

namespace pelmora::cmd {

bool app::unpair() {
  if (auto st = client->SendUnpair(); !st) {
    d->log("연결 해제를 보내지 못함: " + st.error().Text());
    return false;
  }
  // The service answers by revoking this computer; the main loop's revocation does the rest.
  if (gone.WaitFor(base::OrDefault(unpairWait, std::chrono::seconds(10)))) return true;
  d->log("연결 해제: 서버 답이 없음");
  return false;
}

bool app::uninstall() {
  std::lock_guard removal(removalMu_);
  d->log("이 컴퓨터에서 Pelmora 를 지운다");
  if (parts.chatShutdown) parts.chatShutdown();
  if (parts.terminalStopAllFor) parts.terminalStopAllFor("");
  // Removal runs to its end even when a stop signal ends the app context meanwhile: cut short,
  // it would leave the engines logged in, the token or the app folder behind.
  int code = removeAllButLoginItem(base::Context::Background(), *d);
  bool on;
  {
    std::lock_guard lk(mu);
    on = online;
  }
  if (on && !unpair()) d->log("지우기: 계정에서 떼지 못해 이 컴퓨터만 지웠다");

  // The login item goes last: unloading it ends the copy it started, which may be this one.
  // The property list goes first, so nothing starts at the next login whatever happens; the
  // unloading is not waited for, as it ends only once this process has.
  if (auto st = fsx::Remove(d->sched.plistPath()); !st && !st.error().Is(fsx::kNotExist)) {
    d->log("자동 실행 해제 실패: " + st.error().Text());
  }
  if (d->goos == "darwin") {
    proc::Spec spec{.path = d->sched.Tools.launchctl,
                    .args = {"bootout", d->sched.serviceTarget()},
                    .out = proc::Output::kNull,
                    .err = proc::Output::kNull};
    if (auto child = proc::Child::Start(spec)) unload_ = std::move(*child);
  }
  gone.Close();
  cancel();
  return code == 0;
}

void app::waitRemoval() { std::lock_guard removal(removalMu_); }

}  // namespace pelmora::cmd
