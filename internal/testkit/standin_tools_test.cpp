// The stand-in ditto, codesign and launchctl do real work; these tests hold them to what the
// real programs do for the calls the application makes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/consts/consts.h"
#include "internal/proc/proc.h"
#include "internal/testkit/bundle.h"
#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::testkit {
namespace {

using namespace std::chrono_literals;

proc::RunResult run(const std::string& path, std::vector<std::string> args) {
  proc::Spec spec{.path = path, .args = std::move(args), .err = proc::Output::kMerge};
  proc::RunOptions opts;
  opts.timeout = 60s;
  auto r = proc::Run(spec, opts);
  if (!r) throw std::runtime_error(r.error().Text());
  return *r;
}

const consts::SystemTools& tools() { return consts::Tools(); }

TEST(StandInDittoTest, CopiesABundleAndUnpacksItsZip) {
  TempDir tmp;
  StandIns standins(tmp.Sub("standins"));
  MakeDir(tmp.Sub("src"));
  std::string bundle = MakeBundle(tmp.Sub("src"), {.version = "1.2.3", .team = "TEAM"});
  MakeSymlink("MacOS/pelmora-app", bundle + "/Contents/link");

  auto r = run(tools().ditto, {bundle, tmp.Sub("copy/Pelmora.app")});
  ASSERT_TRUE(r.status.Success()) << r.out;
  EXPECT_EQ(ModeOf(tmp.Sub("copy/Pelmora.app/Contents/MacOS/pelmora-app")), 0755u);
  EXPECT_EQ(ReadText(tmp.Sub("copy/Pelmora.app/Contents/_CodeSignature/team")), "TEAM\n");
  EXPECT_EQ(ModeOf(tmp.Sub("copy/Pelmora.app/Contents/link")), 0777u) << "links stay links";

  ZipFolder(bundle, tmp.Sub("release.zip"));
  r = run(tools().ditto, {"-x", "-k", tmp.Sub("release.zip"), tmp.Sub("x")});
  ASSERT_TRUE(r.status.Success()) << r.out;
  auto version = run(tmp.Sub("x/Pelmora.app/Contents/MacOS/pelmora-app"), {"--version"});
  EXPECT_EQ(version.out, "1.2.3\n");
  EXPECT_EQ(ListDir(tmp.Sub("x")), std::vector<std::string>{"Pelmora.app"});

  WriteText(tmp.Sub("bad.zip"), "not a zip");
  r = run(tools().ditto, {"-x", "-k", tmp.Sub("bad.zip"), tmp.Sub("y")});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.out.find("ditto: Couldn't read PKZip signature"), std::string::npos);

  r = run(tools().ditto, {tmp.Sub("missing"), tmp.Sub("z")});
  EXPECT_EQ(r.status.code, 1);
}

TEST(StandInCodesignTest, ChecksTheTeamMarkerAgainstTheRequirement) {
  TempDir tmp;
  StandIns standins(tmp.Sub("standins"));
  MakeDir(tmp.Sub("a"));
  MakeDir(tmp.Sub("b"));
  std::string ours = MakeBundle(tmp.Sub("a"), {.team = "TEAM1"});
  std::string unsigned_ = MakeBundle(tmp.Sub("b"), {});
  auto req = [](const std::string& team) {
    return "=anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"";
  };
  auto check = [&](const std::string& bundle, const std::string& team) {
    return run(tools().codesign, {"--verify", "--deep", "--strict", "-R", req(team), bundle});
  };
  EXPECT_TRUE(check(ours, "TEAM1").status.Success());
  auto r = check(ours, "TEAM2");
  EXPECT_EQ(r.status.code, 3);
  EXPECT_NE(r.out.find("does not satisfy its designated Requirement"), std::string::npos);
  r = check(unsigned_, "TEAM1");
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, unsigned_ + ": code object is not signed at all\n");
  EXPECT_EQ(check(tmp.Sub("none"), "TEAM1").status.code, 1);
}

class StandInLaunchctlTest : public ::testing::Test {
 protected:
  StandInLaunchctlTest() : standins_(tmp_.Sub("standins")) {}
  ~StandInLaunchctlTest() override { run(tools().launchctl, {"bootout", target()}); }

  std::string domain() const { return "gui/" + std::to_string(::getuid()); }
  std::string target() const { return domain() + "/test.job"; }
  std::string state(const std::string& suffix) const {
    return tmp_.Sub("standins/launchd/test.job" + suffix);
  }
  std::vector<std::string> lines(const std::string& path) const {
    return Lines(ReadText(path).value_or(""));
  }
  // A job running the script, restarted after unsuccessful exits; with `extra`, more keys and
  // values of its dictionary.
  std::string plist(const std::string& script, mode_t mode = 0644, const std::string& extra = "") {
    WriteText(tmp_.Sub("job.sh"), "#!/bin/sh\n" + script, 0755);
    std::string path = tmp_.Sub("test.job.plist");
    WriteText(path,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<plist version=\"1.0\">\n<dict>\n"
              "\t<key>Label</key>\n\t<string>test.job</string>\n"
              "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" +
                  tmp_.Sub("job.sh") +
                  "</string>\n\t\t<string>run</string>\n\t</array>\n"
                  "\t<key>RunAtLoad</key>\n\t<true/>\n"
                  "\t<key>KeepAlive</key>\n\t<dict>\n\t\t<key>SuccessfulExit</key>\n"
                  "\t\t<false/>\n\t</dict>\n" +
                  extra + "\t<key>StandardOutPath</key>\n\t<string>" + tmp_.Sub("job.log") +
                  "</string>\n"
                  "\t<key>StandardErrorPath</key>\n\t<string>" +
                  tmp_.Sub("job.log") + "</string>\n</dict>\n</plist>\n",
              mode);
    return path;
  }

  TempDir tmp_;
  StandIns standins_;
};

TEST_F(StandInLaunchctlTest, RestartsAfterAnUnsuccessfulExitOnly) {
  // Ends with 75 at its first start and with 0 at its second.
  std::string p = plist("if [ -e '" + tmp_.Sub("once") + "' ]; then echo second; exit 0; fi\n" +
                        "touch '" + tmp_.Sub("once") + "'\necho first $1\nexit 75\n");
  auto r = run(tools().launchctl, {"bootstrap", domain(), p});
  ASSERT_TRUE(r.status.Success()) << r.out;
  ASSERT_TRUE(Eventually([&] { return lines(state(".exits")).size() == 2; }));
  EXPECT_EQ(lines(state(".exits")), (std::vector<std::string>{"exit 75", "exit 0"}));
  EXPECT_EQ(lines(state(".runs")).size(), 2u);
  EXPECT_EQ(lines(tmp_.Sub("job.log")), (std::vector<std::string>{"first run", "second"}));
  // Still loaded after the successful exit: a second bootstrap is refused until bootout.
  r = run(tools().launchctl, {"bootstrap", domain(), p});
  EXPECT_EQ(r.status.code, 5);
  EXPECT_EQ(r.out, "Bootstrap failed: 5: Input/output error\n");
  EXPECT_TRUE(run(tools().launchctl, {"bootout", target()}).status.Success());
  EXPECT_EQ(lines(state(".runs")).size(), 2u) << "nothing started after a successful exit";
  r = run(tools().launchctl, {"bootout", target()});
  EXPECT_EQ(r.status.code, 113);
}

TEST_F(StandInLaunchctlTest, BootoutEndsTheProgramAndWaits) {
  // A program that ignores SIGTERM is killed after the job's ExitTimeOut; bootout returns when
  // it is gone.
  std::string p = plist("trap '' TERM\necho up\nwhile :; do sleep 1; done\n", 0644,
                        "\t<key>ExitTimeOut</key>\n\t<integer>1</integer>\n");
  ASSERT_TRUE(run(tools().launchctl, {"bootstrap", domain(), p}).status.Success());
  ASSERT_TRUE(Eventually([&] { return lines(tmp_.Sub("job.log")).size() == 1; }));
  auto r = run(tools().launchctl, {"bootout", domain(), p});
  EXPECT_TRUE(r.status.Success()) << r.out;
  EXPECT_EQ(lines(state(".exits")), std::vector<std::string>{"signal 9"});
  pid_t pid = std::stoi(lines(state(".runs")).at(0));
  EXPECT_FALSE(proc::Alive(pid));
}

TEST_F(StandInLaunchctlTest, AStoppingProgramGetsLaunchdsTwentySecondsByDefault) {
  // Without ExitTimeOut a program that takes a few seconds over its end is not cut short, as
  // launchd would not (its default is 20 s): bootout waits for its own exit.
  std::string p = plist("trap 'sleep 3; exit 0' TERM\necho up\nwhile :; do sleep 1; done\n");
  ASSERT_TRUE(run(tools().launchctl, {"bootstrap", domain(), p}).status.Success());
  ASSERT_TRUE(Eventually([&] { return lines(tmp_.Sub("job.log")).size() == 1; }));
  auto r = run(tools().launchctl, {"bootout", target()});
  EXPECT_TRUE(r.status.Success()) << r.out;
  EXPECT_EQ(lines(state(".exits")), std::vector<std::string>{"exit 0"});
}

TEST_F(StandInLaunchctlTest, RefusesWhatLaunchdRefuses) {
  std::string p = plist("exit 0\n", 0664);
  auto r = run(tools().launchctl, {"bootstrap", domain(), p});
  EXPECT_EQ(r.status.code, 5) << "a property list others may write";
  p = plist("exit 0\n");
  r = run(tools().launchctl, {"bootstrap", "gui/" + std::to_string(::getuid() + 1), p});
  EXPECT_EQ(r.status.code, 125) << "another person's domain";
  r = run(tools().launchctl, {"bootstrap", domain(), tmp_.Sub("missing.plist")});
  EXPECT_EQ(r.status.code, 5);
  WriteText(tmp_.Sub("broken.plist"), "<plist><dict><key>Label</key>");
  r = run(tools().launchctl, {"bootstrap", domain(), tmp_.Sub("broken.plist")});
  EXPECT_EQ(r.status.code, 5);
  // A scripted answer wins over the behaviour.
  standins_.Answer("launchctl", {.contains = "bootstrap", .exit_code = 37, .times = 1});
  EXPECT_EQ(run(tools().launchctl, {"bootstrap", domain(), p}).status.code, 37);
  EXPECT_EQ(run(tools().launchctl, {"bootstrap", domain(), p}).status.code, 0);
}

}  // namespace
}  // namespace pelmora::testkit
