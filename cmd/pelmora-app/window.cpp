#include "cmd/pelmora-app/window.h"

#include "cmd/pelmora-app/app.h"

namespace pelmora::cmd {

int runWindow(std::shared_ptr<app> a) {
  // This build has no webview shell, so it always takes the way without a window.
  a->d->log("창 시작 실패, 창 없이 돈다: 이 판에는 창이 없음");
  {
    std::lock_guard lk(a->mu);
    a->hasWindow = false;
    a->onLink = nullptr;
    a->onDesktop = nullptr;
    a->notify = nullptr;
  }
  return a->loop();
}

}  // namespace pelmora::cmd
