#include "cmd/pelmora-app/remove.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "cmd/pelmora-app/cleanup.h"
#include "cmd/pelmora-app/status.h"
#include "cmd/pelmora-app/texts.h"
#include "internal/fsx/fsx.h"
#include "internal/link/token.h"
#include "internal/selfupdate/self.h"
#include "internal/state/lock.h"

namespace pelmora::cmd {

using namespace std::chrono_literals;

namespace {

// A copy still ending writes its chats, log and history lines, and its engine runs still use
// their folders: removal waits for it to let go of the lock, at most `limit`. False when the
// command was interrupted.
bool waitForStoppedCopy(const base::Context& ctx, deps& d, base::Duration limit) {
  const std::string dir = d.dir();
  auto end = base::SteadyClock::now() + limit;
  while (state::AppLockHeld(dir) && base::SteadyClock::now() < end) {
    if (!base::Sleep(ctx, 100ms)) return false;
  }
  return true;
}

bool sameFolder(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  auto norm = [](const std::string& p) {
    std::string s = fs::path(p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  if (norm(a) == norm(b)) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

int removeAllButLoginItem(const base::Context& ctx, deps& d) {
  bool failed = false;
  cleanupLegacy(ctx, d);
  cleanupEngines(ctx, d);
  if (auto st = d.self.Uninstall(); !st) {
    d.log("사본 삭제 실패: " + st.error().Text());
    failed = true;
  }
  if (auto st = d.self.RemoveAppsBundle(); !st) {
    // Logged before the app folder, and the log with it, goes.
    d.log("응용 프로그램 폴더: " + st.error().Text());
    if (!st.error().Is(selfupdate::ErrNotOurs)) failed = true;
  }
  const std::string dir = d.dir();
  if (!link::ClearToken(dir)) failed = true;
  // An app folder that is the home folder itself (a broken environment) is never removed.
  if (!sameFolder(dir, d.home)) {
    if (!d.logGuard->removeDataDir(dir)) return 1;
  }
  return failed ? 1 : 0;
}

int removeFromComputer(const base::Context& ctx, deps& d) {
  if (auto st = d.sched.AppDisable(); !st) d.log("자동 실행 해제 실패: " + st.error().Text());
  return removeAllButLoginItem(ctx, d);
}

int uninstall(const base::Context& ctx, deps& d) {
  stop(d);
  // Ends early when interrupted; removal goes on also when the copy outlives the wait, as the
  // person asked for it.
  (void)waitForStoppedCopy(ctx, d, base::OrDefault(d.pace.uninstallWait, 20s));
  int code = removeFromComputer(ctx, d);
  d.println(t(d.lang(), "uninstalled"));
  return code;
}

}  // namespace pelmora::cmd
