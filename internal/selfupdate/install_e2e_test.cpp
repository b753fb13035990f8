// The built program's bundle installed as the installed copy and registered as the login item,
// as first-start setup does it: the stand-in launchd then starts the real pelmora-app with `run`.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/consts/consts.h"
#include "internal/schedule/scheduler.h"
#include "internal/selfupdate/self.h"
#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::selfupdate {
namespace {

using namespace std::chrono_literals;

TEST(InstallE2ETest, TheBuiltBundleInstallsAndStartsAtLogin) {
  testkit::TempDir tmp;
  testkit::StandIns standins(tmp.Sub("standins"));
  // The login item's program inherits the environment: keep it out of the real home.
  testkit::ScopedEnv home("HOME", tmp.Sub("home"));

  Self self;
  self.GOOS = "darwin";
  self.GOARCH = "amd64";
  self.Home = tmp.Sub("home");
  self.Exe = []() -> base::Result<std::string> { return std::string(PELMORA_APP_PATH); };
  self.Exec = runCmd;
  self.Out = runOut;
  self.Current = std::string(consts::kVersion);
  self.TeamID = std::string(consts::kTeamID);
  self.names.Dir = tmp.Sub("app");

  InstallAnswer installed = self.Install();
  ASSERT_TRUE(installed.Err) << installed.Err.error().Text();
  EXPECT_EQ(installed.Path, tmp.Sub("app/Pelmora.app/Contents/MacOS/pelmora-app"));
  EXPECT_EQ(self.InstalledVersion(),
            consts::kVersion == "dev" ? std::string() : std::string(consts::kVersion));
  // Run again from the installed copy: nothing to do.
  self.Exe = [&]() -> base::Result<std::string> { return installed.Path; };
  InstallAnswer again = self.Install();
  ASSERT_TRUE(again.Err) << again.Err.error().Text();
  EXPECT_EQ(standins.Calls("ditto").size(), 1u);

  schedule::Scheduler sched = schedule::New("darwin", tmp.Sub("home"), nullptr);
  struct Unload {
    const schedule::Scheduler& s;
    ~Unload() { (void)s.AppStop(); }  // never leave the job loaded past the test
  } unload{sched};
  ASSERT_TRUE(sched.AppEnable(installed.Path, self.names.Dir));
  // Not paired: `run` ends with 0 at once, and launchd leaves it stopped.
  const std::string exits = tmp.Sub("standins/launchd/com.pelmora.app.exits");
  testkit::Eventually(
      [&] { return !testkit::Lines(testkit::ReadText(exits).value_or("")).empty(); });
  EXPECT_EQ(testkit::Lines(testkit::ReadText(exits).value_or("")),
            std::vector<std::string>{"exit 0"});
  ASSERT_TRUE(sched.AppDisable());
  EXPECT_EQ(
      testkit::Lines(*testkit::ReadText(tmp.Sub("standins/launchd/com.pelmora.app.runs"))).size(),
      1u)
      << "a successful exit is not restarted";
  EXPECT_FALSE(sched.AppEnabled());
}

}  // namespace
}  // namespace pelmora::selfupdate
