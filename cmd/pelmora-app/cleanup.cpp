#include "cmd/pelmora-app/cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string_view>

#include "cmd/pelmora-app/chat/chat_side.h"
#include "internal/agent/paths.h"
#include "internal/agent/sys.h"
#include "internal/fsx/fsx.h"
#include "internal/link/token.h"
#include "internal/state/lock.h"
#include "internal/state/pid.h"

namespace pelmora::cmd {
namespace {

// Removes an entry without following links: a folder with everything in it, anything else alone.
base::Status removeEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return fsx::RemoveAll(path);
  return fsx::Remove(path);
}

bool existsNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

agent::Sys engineSys(const deps& d) {
  agent::Sys sys;
  sys.GOOS = d.goos;
  sys.Home = d.home;
  sys.Getenv = d.getenv;
  sys.Environ = d.environ;
  return sys;
}

// Each engine is logged out only from a folder of its own: a link may point at the person's
// own engine settings, whose login is not ours to end.
void logoutEngines(const base::Context& ctx, const deps& d, const agent::Paths& p) {
  agent::Sys sys = engineSys(d);
  if (realDir(p.Claude)) sys.LogoutClaude(ctx, p);
  if (realDir(p.Codex)) sys.LogoutCodex(ctx, p);
}

}  // namespace

bool realDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void cleanupLegacy(const base::Context& ctx, deps& d) {
  std::string dir = d.dir();
  logoutEngines(ctx, d, agent::layout(dir));
  static constexpr std::array<std::string_view, 9> kNames = {"claude",           "codex",
                                                             "prompts",          "work",
                                                             "mcp.json",         "codex-probe.json",
                                                             "probe-canary.txt", "login-browser.sh",
                                                             "login-urls.txt"};
  for (std::string_view name : kNames) {
    if (auto st = removeEntry(dir + "/" + std::string(name)); !st) {
      d.log("옛 실행 자리 정리 실패: " + std::string(name) + ": " + st.error().Text());
    }
  }
}

void cleanupEngines(const base::Context& ctx, deps& d) {
  std::string dir = d.dir();
  logoutEngines(ctx, d, agent::NewPaths(dir));
  for (std::string_view name : {"engines", "chats"}) {
    if (auto st = removeEntry(dir + "/" + std::string(name)); !st) {
      d.log("앱 안 채팅 정리 실패: " + std::string(name) + ": " + st.error().Text());
    }
  }
}

bool leftEngines(deps& d) {
  std::string dir = d.dir();
  if (!link::TokenGone(dir)) return false;
  return existsNoFollow(dir + "/engines") || existsNoFollow(dir + "/chats");
}

void cleanupLeft(const base::Context& ctx, deps& d) {
  if (!leftEngines(d)) return;
  sweepRunPrompts(d);
  cleanupEngines(ctx, d);
}

base::Status clearLeft(const base::Context& ctx, deps& d) {
  if (!leftEngines(d)) return {};
  auto [wait, cancel] =
      base::WithTimeout(ctx, base::OrDefault(d.pace.leftoversWait, std::chrono::seconds(10)));
  const auto poll = base::OrDefault(d.pace.leftoversPoll, std::chrono::milliseconds(100));
  std::string dir = d.dir();
  while (!wait.Done() && leftEngines(d)) {
    auto lock = state::TryAppLock(dir);
    if (lock && lock->Held()) {
      (void)state::WritePid(dir, 0);
      cleanupLeft(wait, d);
      lock->Release();
      break;
    }
    base::Sleep(wait, poll);
  }
  cancel();
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (leftEngines(d)) return base::Fail(ErrLeftovers);
  return {};
}

}  // namespace pelmora::cmd
