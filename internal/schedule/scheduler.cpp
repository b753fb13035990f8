#include "internal/schedule/scheduler.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/text.h"
#include "internal/fsx/fsx.h"
#include "internal/proc/proc.h"

namespace pelmora::schedule {
namespace {

constexpr int kBootstrapTries = 3;
constexpr auto kDefaultBootstrapPause = std::chrono::milliseconds(500);
constexpr size_t kOutputLimit = 300;

std::string accountName(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name ? found->pw_name : "";
}

base::Status unsupported(const std::string& goos) {
  return base::Fail(fmt::format("자동 실행을 지원하지 않는 운영체제 {}", goos));
}

base::Status removeIfThere(const std::string& path) {
  auto gone = fsx::Remove(path);
  if (!gone && gone.error().Is(fsx::kNotExist)) return {};
  return gone;
}

}  // namespace

Scheduler New(std::string_view goos, std::string_view home,
              std::function<std::string(const std::string&)> getenv) {
  Scheduler s;
  s.GOOS = std::string(goos);
  s.Home = std::string(home);
  s.Getenv = std::move(getenv);
  s.Exec = run;
  s.UID = ::getuid();
  s.User = accountName(s.UID);
  s.Sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
  return s;
}

base::Status run(const std::string& program, const std::vector<std::string>& args) {
  std::string name = program.substr(program.rfind('/') + 1);
  std::string command = name;
  for (const auto& a : args) command += " " + a;
  proc::Spec spec{.path = program, .args = args, .err = proc::Output::kMerge};
  auto r = proc::Run(spec);
  if (!r) return base::Fail(base::Error::Wrap(r.error(), command));
  if (r->status.Success()) return {};
  std::string text = fmt::format("{}: {}", command, r->status.Text());
  std::string_view out = base::text::CutBytes(base::text::TrimSpace(r->out), kOutputLimit);
  if (!out.empty()) fmt::format_to(std::back_inserter(text), " {}", out);
  return base::Fail(std::move(text));
}

std::string Scheduler::plistPath() const {
  return Home + "/Library/LaunchAgents/" + std::string(kLabel) + ".plist";
}

std::string Scheduler::domain() const { return "gui/" + std::to_string(UID); }

std::string Scheduler::serviceTarget() const { return domain() + "/" + std::string(kLabel); }

base::Status Scheduler::exec(const std::string& program,
                             const std::vector<std::string>& args) const {
  return Exec ? Exec(program, args) : run(program, args);
}

void Scheduler::pause(base::Duration d) const {
  if (Sleep) {
    Sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

base::Status Scheduler::AppEnable(const std::string& exe, const std::string& folder) const {
  if (GOOS != "darwin") return unsupported(GOOS);
  const std::string plist = plistPath();
  if (auto made = fsx::MkdirAll(Home + "/Library/LaunchAgents", 0755); !made) return made;
  if (auto written = fsx::WriteFileAtomic(plist, RenderAppLaunchd(exe, folder + "/launchd.log"),
                                          0644, plist + ".tmp");
      !written) {
    return written;
  }
  // launchctl refuses to load a label that is still loaded; unloading one that is not fails,
  // which is fine.
  (void)exec(Tools.launchctl, {"bootout", serviceTarget()});
  const base::Duration step = BootstrapPause.count() > 0 ? BootstrapPause : kDefaultBootstrapPause;
  base::Status last;
  for (int n = 1; n <= kBootstrapTries; ++n) {
    last = exec(Tools.launchctl, {"bootstrap", domain(), plist});
    if (last) return {};
    pause(step * n);
  }
  // A property list that never loaded must not load half-registered at the next login.
  (void)removeIfThere(plist);
  return last;
}

base::Status Scheduler::AppStop() const {
  if (GOOS != "darwin") return {};
  return exec(Tools.launchctl, {"bootout", serviceTarget()});
}

base::Status Scheduler::AppDisable() const {
  if (GOOS != "darwin") return {};
  (void)exec(Tools.launchctl, {"bootout", serviceTarget()});
  return removeIfThere(plistPath());
}

bool Scheduler::AppEnabled() const {
  if (GOOS != "darwin") return false;
  struct stat st {};
  return ::stat(plistPath().c_str(), &st) == 0;
}

}  // namespace pelmora::schedule
