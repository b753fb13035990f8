#include "cmd/pelmora-app/setup.h"

#include <signal.h>
#include <unistd.h>

#include "cmd/pelmora-app/cleanup.h"
#include "cmd/pelmora-app/texts.h"
#include "internal/apply/version.h"
#include "internal/consts/consts.h"
#include "internal/desktop/consent.h"
#include "internal/link/pairing.h"
#include "internal/link/token.h"
#include "internal/state/lock.h"
#include "internal/state/pid.h"
#include "internal/state/window_request.h"

namespace pelmora::cmd {

using namespace std::chrono_literals;

namespace {

bool realVersion(std::string_view v) { return !v.empty() && v != "dev"; }

void show(deps& d, std::string_view key) {
  if (d.message) d.message(t(d.lang(), key));
}

enum class LockWait { kFree, kStillHeld, kInterrupted };

// Waits until no copy holds the app lock, at most `limit`.
LockWait waitForLockFree(const base::Context& ctx, const std::string& dir, base::Duration limit) {
  auto end = base::SteadyClock::now() + limit;
  while (state::AppLockHeld(dir)) {
    if (base::SteadyClock::now() >= end) return LockWait::kStillHeld;
    if (!base::Sleep(ctx, std::chrono::milliseconds(100))) return LockWait::kInterrupted;
  }
  return LockWait::kFree;
}

}  // namespace

bool newerThanInstalled(std::string_view goos, std::string_view home, const Getenv& getenv,
                        const std::string& appDir, const std::string& exe) {
  std::string_view current = consts::kVersion;
  if (!realVersion(current)) return false;
  selfupdate::Self self = newSelf(goos, home, getenv, appDir, exe);
  std::string installed = self.InstalledVersion();
  return !installed.empty() && apply::CompareVersions(current, installed) > 0;
}

std::string withInvite(const std::string& address, const std::string& code) {
  if (code.empty() || address.find('#') != std::string::npos) return address;
  return address + "#invite=" + code;
}

void stopRunning(deps& d) {
  (void)d.sched.AppStop();
  std::string dir = d.dir();
  pid_t pid = state::ReadPid(dir);
  if (pid != 0 && pid != ::getpid() && state::AppLockHeld(dir) && state::pidAlive(pid)) {
    ::kill(pid, SIGTERM);
  }
}

bool markPaired(deps& d) {
  if (!d.desktopAvail) return false;
  if (auto st = desktop::SaveConsent(d.dir(), "", "", true); !st) {
    d.log("컴퓨터 조작 대답 기록 실패: " + st.error().Text());
    return false;
  }
  return true;
}

base::Status pair(const base::Context& ctx, deps& d) {
  if (auto st = clearLeft(ctx, d); !st) return st;
  auto pairing = link::StartPairing(ctx, d.http, d.api);
  if (!pairing) return base::Fail(pairing.error());
  d.println(t(d.lang(), "pairOpen", {pairing->Code}));

  std::string address = pairing->VerifyURL;
  std::string invite = d.inviteCode ? d.inviteCode() : std::string();
  if (!invite.empty()) {
    d.log("설치 파일에서 연결 코드를 찾음");
    address = withInvite(address, invite);
  }
  if (!d.open || !d.open(address)) d.println(address);

  auto [wait, cancel] = base::WithTimeout(ctx, base::OrDefault(d.pace.pairingWait, 11min));
  auto token = link::WaitPairing(wait, d.http, d.api, pairing->PollToken,
                                 base::OrDefault(d.pace.pairingPoll, 2s));
  cancel();
  if (!token) return base::Fail(token.error());

  if (auto st = clearLeft(ctx, d); !st) return st;
  std::string dir = d.dir();
  if (auto st = link::SaveToken(dir, *token); !st) return st;
  if (auto st = desktop::ClearConsent(dir); !st) {
    d.log("컴퓨터 조작 대답 지우기 실패: " + st.error().Text());
  }
  return {};
}

int pairAndStart(const base::Context& ctx, deps& d) {
  if (auto st = pair(ctx, d); !st) {
    if (st.error().Is(link::ErrExpired)) {
      show(d, "pairExpired");
      return 1;
    }
    if (ctx.Done()) return 1;
    d.log("연결 실패: " + st.error().Text());
    show(d, st.error().Is(ErrLeftovers) ? "pairLeft" : "pairFailed");
    return 1;
  }
  bool wrote = markPaired(d);
  if (int code = installAndStart(d); code != 0) return code;
  state::requestWindow(d.dir());
  if (!wrote) show(d, "paired");
  return 0;
}

int installAndStart(deps& d) {
  auto installed = d.self.Install();
  if (!installed.Err) {
    if (installed.Err.error().Is(selfupdate::ErrInstalledNewer)) {
      d.log("설치 건너뜀: " + installed.Err.error().Text());
    } else {
      d.log("설치 실패: " + installed.Err.error().Text());
      show(d, "installFailed");
      return 1;
    }
  }
  if (auto st = d.sched.AppEnable(installed.Path, d.dir()); !st) {
    d.log("자동 실행 등록 실패: " + st.error().Text());
    show(d, "installFailed");
    return 1;
  }
  return 0;
}

int firstStart(deps& d, const std::function<int()>& fn) {
  auto lock = state::TrySetupLock(d.dir());
  if (lock && !lock->Held()) return 0;
  // A lock that cannot be taken at all (the folder cannot be made) stops nobody: what follows
  // meets the same trouble and reports it as it should.
  return fn();
}

int setup(const base::Context& ctx, deps& d) {
  std::string dir = d.dir();
  if (link::LoadToken(dir).empty()) return pairAndStart(ctx, d);

  if (state::AppLockHeld(dir)) {
    std::string_view current = consts::kVersion;
    std::string installed = d.self.InstalledVersion();
    if (realVersion(current) && !installed.empty() &&
        apply::CompareVersions(current, installed) > 0) {
      d.log("새 판 " + std::string(current) + " 을 열었다. 떠 있는 옛 판을 끄고 바꾼다");
      stopRunning(d);
      // The stopped copy must let go of the lock first, or the copy the login item starts next
      // would find it taken and end at once.
      switch (waitForLockFree(ctx, dir, base::OrDefault(d.pace.stoppedCopyWait, 20s))) {
        case LockWait::kFree:
          break;
        case LockWait::kStillHeld:
          d.log("옛 판이 아직 끝나지 않았다");
          break;
        case LockWait::kInterrupted:
          // Ended like an interrupted pairing: nothing shown, nothing installed in a hurry;
          // the next start installs.
          return 1;
      }
    }
  }
  if (int code = installAndStart(d); code != 0) return code;
  state::requestWindow(dir);
  return 0;
}

}  // namespace pelmora::cmd
