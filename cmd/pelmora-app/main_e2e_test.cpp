// Runs the built program as a person or another copy would.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/consts/consts.h"
#include "internal/proc/proc.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::cmd {
namespace {

struct Ran {
  int code;
  std::string out;
};

Ran runApp(const testkit::TempDir& home, std::vector<std::string> args,
           const std::string& program = PELMORA_APP_PATH, std::vector<std::string> env = {}) {
  proc::Spec spec;
  spec.path = program;
  spec.args = std::move(args);
  env.insert(env.end(), {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "PELMORA_UPDATER_LANG=en"});
  spec.env = std::move(env);
  proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto r = proc::Run(spec, opts);
  EXPECT_TRUE(r) << base::ErrorText(r);
  if (!r) return {-1, ""};
  EXPECT_TRUE(r->status.exited) << r->status.Text();
  return {r->status.code, r->out};
}

TEST(PelmoraAppTest, VersionAndUsageAnswerWithoutTouchingTheHomeFolder) {
  testkit::TempDir home;
  const std::string version = std::string(consts::kVersion) + "\n";
  const std::string usage =
      "사용: pelmora-app [pair|run|status|stop|uninstall|allow|deny|--version]\n"
      "      pelmora-app terminal on|off\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {{"--version"}, 0, version},
      {{"-v"}, 0, version},
      {{"version", "-psn_0_123"}, 0, version},
      {{"bogus"}, 2, usage},
      {{"terminal"}, 2, usage},
      {{"run", "x", "y"}, 2, usage},
      {{"-psn_0_123", "bogus"}, 2, usage},
  };
  for (const auto& c : cases) {
    Ran r = runApp(home, c.args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
  }
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

// Xlib, libpng and TurboJPEG come with the screen module, which only a run on a display and the
// thumbnails load: commands that need no screen start without them, even with a display there.
TEST(PelmoraAppTest, CommandsWithoutAScreenLoadNoneOfItsLibraries) {
  testkit::TempDir home;
  testkit::TempDir trace;
  for (const std::string command : {"--version", "status", "stop"}) {
    runApp(home, {command}, PELMORA_APP_PATH,
           {"DISPLAY=:99", "LD_DEBUG=libs", "LD_DEBUG_OUTPUT=" + trace.Sub(command)});
  }
  // One trace a process: the commands' own, and those of the system programs they run.
  auto files = testkit::ListDir(trace.path());
  ASSERT_GE(files.size(), 3u);
  for (const auto& file : files) {
    auto loaded = testkit::ReadText(trace.path() + "/" + file);
    ASSERT_TRUE(loaded) << file;
    EXPECT_NE(loaded->find("libstdc++"), std::string::npos) << file << ": no trace of loading";
    for (const char* lib : {"libpelmora-screen", "libX11", "libXi", "libpng", "libturbojpeg"}) {
      EXPECT_EQ(loaded->find(lib), std::string::npos) << file << " loads " << lib;
    }
  }
}

// The consent commands of a computer whose bundle has the automation engine, and of one whose
// bundle has none: what each prints, how it ends, and what it writes.
TEST(PelmoraAppTest, ConsentCommandsSayWhereComputerControlIsSwitched) {
  testkit::TempDir home;
  const std::string dir = home.Sub("Library/Application Support/Pelmora/App");
  const std::string allowText =
      "On this computer, computer control is turned on in the Pelmora window. Open Pelmora and "
      "press \"Allow\" on the setup screen, or turn on \"Computer control\" in the Pelmora menu in "
      "the menu bar or notification area. Nothing was changed.\n";
  const std::string noDisplayText =
      "There is no display here (DISPLAY is not set), so the Pelmora window, where computer "
      "control is turned on, cannot open. Nothing was changed.\n";
  const std::string terminalText =
      "On this computer, use the \"Run terminal commands\" switch in the Pelmora window. Nothing "
      "was changed.\n";
  const std::string deniedText =
      "Computer control is off. To turn it back on, use the Pelmora window's setup screen or "
      "Computer control in the Pelmora menu.\n";
  const std::string offLine =
      "Computer control: off (turn it on in the Pelmora window or with \"Computer control\" in "
      "its menu)\n";

  // Not paired yet.
  for (auto args : {std::vector<std::string>{"terminal", "on"}, {"terminal", "off"}}) {
    Ran r = runApp(home, args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, terminalText);
  }
  // Where a window can open, `allow` points to it; without a display it says there is none.
  Ran r = runApp(home, {"allow"}, PELMORA_APP_PATH, {"DISPLAY=:99"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, allowText);
  r = runApp(home, {"allow"}, PELMORA_APP_PATH, {"WAYLAND_DISPLAY=wayland-0"});
  EXPECT_EQ(r.out, allowText);
  r = runApp(home, {"allow"}, PELMORA_APP_PATH, {"DISPLAY="});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, noDisplayText);
  r = runApp(home, {"deny"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Connect this computer first: pelmora-app pair\n");
  EXPECT_FALSE(testkit::PathExists(dir + "/desktop-consent.json"));

  // Paired, with no copy running: the record is written and takes effect at the next start.
  testkit::WriteText(dir + "/app-token", "tok\n", 0600);
  r = runApp(home, {"deny"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, deniedText + "The app isn't running. This applies the next time it starts.\n");
  std::string consent = testkit::ReadText(dir + "/desktop-consent.json").value_or("");
  EXPECT_TRUE(consent.starts_with(R"({"choice":"later","at":"20)")) << consent;
  EXPECT_TRUE(consent.ends_with(R"(Z"})")) << consent;
  EXPECT_EQ(testkit::ModeOf(dir + "/desktop-consent.json"), std::optional<mode_t>(0600));
  EXPECT_FALSE(testkit::PathExists(dir + "/desktop-consent-changed"));
  auto log = testkit::Lines(testkit::ReadText(dir + "/update.log").value_or(""));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].ends_with(" 터미널에서 컴퓨터 조작을 껐다 (pelmora-app deny)")) << log[0];
  r = runApp(home, {"status"});
  EXPECT_TRUE(r.out.ends_with(offLine)) << r.out;
  // `allow` and `terminal` change nothing.
  for (std::string display : {"DISPLAY=:99", "DISPLAY="}) {
    r = runApp(home, {"allow"}, PELMORA_APP_PATH, {display});
    EXPECT_EQ(r.code, 1) << display;
  }
  EXPECT_EQ(testkit::ReadText(dir + "/desktop-consent.json"), consent);
  r = runApp(home, {"terminal", "off"});
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(testkit::PathExists(dir + "/desktop-grants.json"));
  testkit::WriteText(dir + "/desktop-consent.json", R"({"choice":"allowed"})", 0600);
  r = runApp(home, {"status"});
  EXPECT_TRUE(r.out.ends_with("Computer control: on\n")) << r.out;

  // A copy of the program in a bundle without the automation engine.
  testkit::TempDir bundle;
  const std::string bare = bundle.Sub("Pelmora.app/Contents/MacOS/pelmora-app");
  testkit::MakeDir(bundle.Sub("Pelmora.app/Contents/MacOS"));
  std::filesystem::copy_file(PELMORA_APP_PATH, bare);
  for (const char* cmd : {"allow", "deny"}) {
    r = runApp(home, {cmd}, bare);
    EXPECT_EQ(r.code, 1) << cmd;
    EXPECT_EQ(r.out, "This build has no computer control.\n") << cmd;
  }
  r = runApp(home, {"terminal", "on"}, bare);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, terminalText);
  r = runApp(home, {"status"}, bare);
  EXPECT_TRUE(r.out.ends_with("Computer control: not in this build\n")) << r.out;
  EXPECT_EQ(testkit::ReadText(dir + "/desktop-consent.json"), R"({"choice":"allowed"})");
}

}  // namespace
}  // namespace pelmora::cmd
