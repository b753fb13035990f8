#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/selfupdate/self.h"
#include "internal/selfupdate/self_fixture.h"
#include "internal/testkit/files.h"

namespace pelmora::selfupdate {
namespace {

using testkit::PathExists;
using testkit::ReadText;
using testkit::StandInCall;
using testkit::WriteText;

class InstalledTest : public SelfTest {};

TEST_F(InstalledTest, InstalledVersionReadsTheInstalledExecutable) {
  EXPECT_FALSE(self_.Installed());
  EXPECT_EQ(self_.InstalledVersion(), "") << "no installed copy";
  struct Case {
    const char* printed;
    const char* version;
  };
  const Case cases[] = {{"1.2.3", "1.2.3"}, {" 2.0 ", "2.0"}, {"dev", ""},
                        {"", ""},           {"-1", ""},       {"0", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    testkit::MakeBundle(self_.names.Dir, {.version = c.printed});
    EXPECT_TRUE(self_.Installed());
    EXPECT_EQ(self_.InstalledVersion(), c.version);
  }
  // A failing or hung --version is an unknown version, within the time limit.
  testkit::MakeBundle(self_.names.Dir, {.version = "1.0"});
  WriteText(self_.InstalledExe(), "#!/bin/sh\nexit 1\n", 0755);
  EXPECT_EQ(self_.InstalledVersion(), "");
  WriteText(self_.InstalledExe(), "#!/bin/sh\nexec sleep 60\n", 0755);
  self_.VersionTimeout = std::chrono::milliseconds(200);
  EXPECT_EQ(self_.InstalledVersion(), "");
  self_.Out = nullptr;
  EXPECT_EQ(self_.InstalledVersion(), "");
}

TEST_F(InstalledTest, CleanOldRemovesSwapLeftovers) {
  installed("1.0.0");
  const std::string b = self_.bundlePath();
  WriteText(b + ".old/Contents/file", "old");
  WriteText(b + ".new/Contents/file", "new");
  self_.CleanOld();
  EXPECT_FALSE(PathExists(b + ".old"));
  EXPECT_FALSE(PathExists(b + ".new"));
  EXPECT_EQ(versionOf(b), "1.0.0\n");
  self_.CleanOld();  // nothing left to do
  EXPECT_TRUE(self_.Installed());
}

TEST_F(InstalledTest, CleanOldPutsBackACopyMovedAsideByAnInterruptedSwap) {
  // The swap stopped after moving the installed copy aside: ".old" is the only good copy.
  installed("1.0.0");
  const std::string b = self_.bundlePath();
  ASSERT_TRUE(fsx::Rename(b, b + ".old"));
  WriteText(b + ".new/Contents/half", "half");
  self_.CleanOld();
  EXPECT_TRUE(self_.Installed());
  EXPECT_EQ(versionOf(b), "1.0.0\n");
  EXPECT_FALSE(PathExists(b + ".old"));
  EXPECT_FALSE(PathExists(b + ".new"));
}

TEST_F(InstalledTest, RestoreOldPutsBackOnlyWhereTheInstalledCopyIsMissing) {
  installed("1.0.0");
  const std::string b = self_.bundlePath();
  // Both there: ".old" is a leftover, and nothing moves.
  WriteText(b + ".old/Contents/file", "old");
  EXPECT_FALSE(self_.RestoreOld());
  EXPECT_EQ(ReadText(b + ".old/Contents/file"), "old");
  EXPECT_EQ(versionOf(b), "1.0.0\n");

  // Only ".old": it is the installed copy again.
  ASSERT_TRUE(fsx::RemoveAll(b + ".old"));
  ASSERT_TRUE(fsx::Rename(b, b + ".old"));
  EXPECT_TRUE(self_.RestoreOld());
  EXPECT_EQ(versionOf(b), "1.0.0\n");
  EXPECT_FALSE(PathExists(b + ".old"));

  // Neither: nothing to do.
  ASSERT_TRUE(fsx::RemoveAll(b));
  EXPECT_FALSE(self_.RestoreOld());
  EXPECT_FALSE(PathExists(b));
}

TEST_F(InstalledTest, UninstallRemovesTheInstalledCopyAndItsLeftovers) {
  installed("1.0.0");
  const std::string b = self_.bundlePath();
  WriteText(b + ".old/x", "old");
  WriteText(b + ".new/x", "new");
  // A link inside is removed, never followed.
  WriteText(tmp_.Sub("keep/me"), "kept");
  testkit::MakeSymlink(tmp_.Sub("keep"), b + "/Contents/link");
  ASSERT_TRUE(self_.Uninstall());
  EXPECT_FALSE(PathExists(b));
  EXPECT_FALSE(PathExists(b + ".old"));
  EXPECT_FALSE(PathExists(b + ".new"));
  EXPECT_EQ(ReadText(tmp_.Sub("keep/me")), "kept");
  EXPECT_TRUE(self_.Uninstall()) << "nothing installed is no error";
}

TEST_F(InstalledTest, RemoveAppsBundleRemovesOnlyOurs) {
  const std::string apps = self_.AppsDir + "/Pelmora.app";
  // Nothing there: no error, nothing checked.
  EXPECT_TRUE(self_.RemoveAppsBundle());
  EXPECT_TRUE(calls("codesign").empty());

  // Someone else's bundle stays.
  bundle(self_.AppsDir, "1.0.0", "OTHERTEAM1");
  auto r = self_.RemoveAppsBundle();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNotOurs));
  EXPECT_EQ(
      r.error().Text().rfind("우리 서명이 아닌 번들: " + apps + " (codesign: exit status 3 ", 0),
      0u)
      << r.error().Text();
  EXPECT_TRUE(PathExists(apps));

  // An unsigned one stays too.
  bundle(self_.AppsDir, "1.0.0", "");
  r = self_.RemoveAppsBundle();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("code object is not signed at all"), std::string::npos);
  EXPECT_TRUE(PathExists(apps));

  // Ours goes.
  bundle(self_.AppsDir, "1.0.0");
  EXPECT_TRUE(self_.RemoveAppsBundle());
  EXPECT_FALSE(PathExists(apps));
  EXPECT_TRUE(PathExists(self_.AppsDir));
}

TEST_F(InstalledTest, VerifyAppAsksCodesignForTheTeamRequirement) {
  std::string b = bundle(tmp_.Sub("x"), "1.0.0");
  EXPECT_TRUE(self_.verifyApp(b, kTeam));
  auto r = self_.verifyApp(b, "OTHERTEAM1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "codesign: exit status 3 " + b + ": valid on disk\n" + b +
                                  ": does not satisfy its designated Requirement\n"
                                  "test-requirement: code failed to satisfy specified code "
                                  "requirement(s)");
  auto c = calls("codesign");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].args,
            (std::vector<std::string>{
                "--verify", "--deep", "--strict", "-R",
                "=anchor apple generic and certificate leaf[subject.OU] = \"PELMORATST\"", b}));
}

TEST(RunCmdTest, NamesTheProgramTheFailureAndTheOutput) {
  testkit::TempDir tmp;
  testkit::StandIns standins(tmp.Sub("standins"));
  const std::string ditto = consts::Tools().ditto;
  standins.Answer("ditto", {.args = std::vector<std::string>{"a", "b"},
                            .out = "partial\n",
                            .err = "  no space left on device\n",
                            .exit_code = 1});
  standins.Answer("ditto", {.args = std::vector<std::string>{"quiet"}, .exit_code = 2});
  EXPECT_EQ(base::ErrorText(runCmd(ditto, {"a", "b"})),
            "ditto: exit status 1 partial\n  no space left on device");
  EXPECT_EQ(base::ErrorText(runCmd(ditto, {"quiet"})), "ditto: exit status 2");
  EXPECT_TRUE(runCmd(consts::Tools().xattr, {"ok"}));
  auto missing = runCmd(tmp.Sub("nothing/here"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("here: fork/exec " + tmp.Sub("nothing/here"), 0), 0u)
      << missing.error().Text();
}

}  // namespace
}  // namespace pelmora::selfupdate
