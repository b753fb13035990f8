#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/fsx/fsx.h"
#include "internal/selfupdate/self.h"
#include "internal/testkit/bundle.h"
#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::selfupdate {

inline constexpr const char* kTeam = "PELMORATST";

// A temporary world for the self-updater: the app folder, an Applications folder, a home
// folder, and the stand-in ditto, xattr and codesign recording into their own folder.
class SelfTest : public ::testing::Test {
 protected:
  SelfTest() : standins_(tmp_.Sub("standins")) {
    testkit::MakeDir(tmp_.Sub("app"));
    self_.GOOS = "darwin";
    self_.GOARCH = "amd64";
    self_.Home = tmp_.Sub("home");
    self_.Exe = [this]() -> base::Result<std::string> { return exe_; };
    self_.Exec = runCmd;
    self_.Out = runOut;
    self_.Current = "1.0.0";
    self_.TeamID = kTeam;
    self_.names.Dir = tmp_.Sub("app");
    self_.AppsDir = tmp_.Sub("Applications");
    // A hung --version must not hold a test for long.
    self_.VersionTimeout = std::chrono::seconds(30);
  }

  // A bundle signed by our team under parent, answering this version.
  std::string bundle(const std::string& parent, const std::string& version,
                     const std::string& team = kTeam) {
    testkit::MakeDir(parent);
    return testkit::MakeBundle(parent, {.version = version, .team = team});
  }
  // The installed copy, at this version; the running copy is it.
  void installed(const std::string& version) {
    bundle(self_.names.Dir, version);
    exe_ = self_.InstalledExe();
  }
  std::string versionOf(const std::string& bundlePath) {
    auto r =
        runOut(bundlePath + "/Contents/MacOS/pelmora-app", {"--version"}, std::chrono::seconds(30));
    return r ? *r : "(" + r.error().Text() + ")";
  }
  std::vector<testkit::StandInCall> calls(std::string_view tool) const {
    return standins_.Calls(tool);
  }

  testkit::TempDir tmp_;
  testkit::StandIns standins_;
  Self self_;
  std::string exe_;
};

}  // namespace pelmora::selfupdate
