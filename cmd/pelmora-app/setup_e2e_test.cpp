// Runs the built `pelmora-app` as a person opens it, without arguments, with HOME in a temporary
// folder, against the development service on the test build's API base. The copy it installs is
// started by the stand-in launchctl as the login item would be, so these tests also watch that
// copy come online and update itself from a signed release.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/consts/consts.h"
#include "internal/link/token.h"
#include "internal/proc/proc.h"
#include "internal/schedule/scheduler.h"
#include "internal/state/app_dir.h"
#include "internal/state/lock.h"
#include "internal/state/pid.h"
#include "internal/testkit/bundle.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/devservice/release.h"
#include "internal/testkit/devservice/test_values.h"
#include "internal/testkit/engine_standins.h"
#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;
using testkit::PathExists;
using testkit::StandInCall;

constexpr uint16_t kServicePort = testkit::kTestServicePort;  // the build's API base
constexpr std::string_view kToken = "tok-setup";
constexpr std::string_view kInvite = "K7QX-4M2P";
constexpr std::string_view kNextVersion = PELMORA_NEXT_VERSION;

struct Hello {
  std::string t, token, version;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("t", &Hello::t), base::json::F("token", &Hello::token),
                      base::json::F("version", &Hello::version));
};

struct Ran {
  int code = -1;  // -1: it did not end within the limit
  std::string out;
};

// `hdiutil info -plist` listing one attached installer image.
std::string attachedImage(const std::string& path) {
  return "<plist version=\"1.0\"><dict><key>images</key><array><dict><key>image-path</key>"
         "<string>" +
         path +
         "</string><key>system-entities</key><array><dict><key>mount-point</key>"
         "<string>/Volumes/Pelmora</string></dict></array></dict></array></dict></plist>";
}

// Versions are compared only when this build carries a real one (the test configuration does).
bool realBuildVersion() { return !consts::kVersion.empty() && consts::kVersion != "dev"; }

class SetupE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { freshHome(); }

  void TearDown() override {
    unloadLoginItem();
    killLeftUnder(home_->path());
    if (service_) service_->Stop();
    if (releases_) releases_->Stop();
  }

  // A new home folder with nothing in it, after ending what the last one started.
  void freshHome() {
    unloadLoginItem();
    standins_.reset();
    home_ = std::make_unique<testkit::TempDir>();
    dir_ = state::AppDir("darwin", home_->path(), [](const std::string&) { return ""; });
    standins_ = std::make_unique<testkit::StandIns>(home_->Sub(".standins"), false);
  }

  void startService(testkit::DevServiceOptions o = {}) {
    if (service_) service_->Stop();
    o.port = kServicePort;
    o.port_wait = testkit::kFixedPortWait;
    o.token = std::string(kToken);
    service_ = std::make_unique<testkit::DevService>(o);
    auto st = service_->Start();
    ASSERT_TRUE(st) << st.error().Text();
  }

  std::vector<std::string> env() const {
    return {"HOME=" + home_->path(), "PATH=/usr/bin:/bin", "PELMORA_UPDATER_LANG=en"};
  }

  // The built bundle's program, started as a person opens it: standard input is no terminal,
  // so texts are shown in dialogs.
  std::unique_ptr<proc::Child> start(std::vector<std::string> args = {}) {
    proc::Spec spec;
    spec.path = PELMORA_APP_PATH;
    spec.args = std::move(args);
    spec.env = env();
    spec.err = proc::Output::kNull;
    auto child = proc::Child::Start(spec);
    EXPECT_TRUE(child) << base::ErrorText(child);
    return child ? std::move(*child) : nullptr;
  }

  // Waits for the end and reads what it printed.
  static Ran finish(proc::Child& c, base::Duration limit = 120s) {
    Ran r;
    auto st = c.WaitFor(limit);
    if (!st) return r;
    r.code = st->exited ? st->code : 128 + st->signal;
    c.ReadStdout(base::Context::Background(), [&](std::string_view s) { r.out += s; });
    return r;
  }

  void pair() { ASSERT_TRUE(link::SaveToken(dir_, std::string(kToken))); }

  // A copy that runs and holds the app lock, naming itself in the pid file, until a signal
  // ends it: flock keeps the lock while its command runs, and ends with 128 + the signal. A copy
  // that ignores the terminate signal lingers until it is killed.
  std::unique_ptr<proc::Child> holdLock(bool ignoreTerm = false) {
    testkit::MakeDir(dir_);
    proc::Spec spec;
    spec.path = "/usr/bin/flock";
    spec.args = {
        "-x",
        "-n",
        dir_ + "/app.lock",
        "/bin/sh",
        "-c",
        std::string(ignoreTerm ? "trap '' TERM; " : "") + "echo $$ > \"$1\"; exec /bin/sleep 600",
        "sh",
        dir_ + "/app.pid"};
    spec.env = env();
    spec.out = proc::Output::kNull;
    spec.err = proc::Output::kNull;
    spec.group = proc::Group::kOwnGroup;
    spec.kill_group_on_exit = true;
    auto child = proc::Child::Start(spec);
    EXPECT_TRUE(child) << base::ErrorText(child);
    if (!child) return nullptr;
    // The number whole, not only the file: the app reads it as soon as it looks.
    EXPECT_TRUE(testkit::Eventually([&] {
      return !testkit::PidsWrittenTo(dir_ + "/app.pid").empty() && state::AppLockHeld(dir_);
    }));
    return std::move(*child);
  }

  // An installed copy answering this version.
  void installFake(const std::string& version) {
    testkit::MakeBundle(dir_, {.version = version, .team = std::string(consts::kTeamID)});
  }

  std::string installedExe() const { return dir_ + "/Pelmora.app/Contents/MacOS/pelmora-app"; }
  std::string installedVersion() const {
    auto r = proc::Output({.path = installedExe(), .args = {"--version"}, .env = env()},
                          {.timeout = 30s});
    return r ? *r : "(" + r.error().Text() + ")";
  }
  std::string plist() const {
    return home_->path() + "/Library/LaunchAgents/" + std::string(schedule::kLabel) + ".plist";
  }
  std::string domain() const { return "gui/" + std::to_string(::getuid()); }
  std::string service() const { return domain() + "/" + std::string(schedule::kLabel); }

  std::vector<StandInCall> calls(std::string_view tool) const { return standins_->Calls(tool); }
  // The dialogs shown, each as osascript's last argument.
  std::vector<std::string> dialogs() const {
    std::vector<std::string> out;
    for (const auto& c : calls("osascript")) {
      if (!c.args.empty() && c.args.back().find("display dialog") != std::string::npos) {
        out.push_back(c.args.back());
      }
    }
    return out;
  }
  static bool shows(const std::string& dialog, std::string_view text) {
    return dialog.find("display dialog \"" + std::string(text) + "\"") != std::string::npos;
  }

  std::string log() const { return testkit::ReadText(dir_ + "/update.log").value_or(""); }
  // The consent record a completed pairing leaves: no choice, stamped, paired.
  bool pairedConsent() const {
    std::string text = testkit::ReadText(dir_ + "/desktop-consent.json").value_or("");
    return text.starts_with(R"({"choice":"","at":"20)") && text.ends_with(R"(Z","paired":true})") &&
           testkit::ModeOf(dir_ + "/desktop-consent.json") == 0600u;
  }
  bool logHas(std::string_view line) const { return log().find(line) != std::string::npos; }

  // What the stand-in launchctl recorded about the login item's job.
  std::vector<std::string> launchd(std::string_view what) const {
    return testkit::Lines(testkit::standin::ReadAppended(
        standins_->dir() + "/launchd/" + std::string(schedule::kLabel) + "." + std::string(what)));
  }
  // The process the login item's job started most recently.
  pid_t lastRun() const {
    auto runs = launchd("runs");
    return runs.empty() ? 0 : static_cast<pid_t>(std::stol(runs.back()));
  }

  std::vector<Hello> hellos(size_t n, base::Duration limit = 60s) {
    std::vector<Hello> out;
    for (const auto& f : service_->WaitForFrames("hello", n, limit)) {
      auto h = base::json::Decode<Hello>(f.data);
      EXPECT_TRUE(h) << f.data;
      if (h) out.push_back(*h);
    }
    return out;
  }

  // Ends whatever the stand-in launchctl started for this test, whether the test passed or not:
  // the job is unloaded as launchctl would, and anything recorded that still runs is killed.
  void unloadLoginItem() {
    if (!standins_ || !PathExists(standins_->dir() + "/launchd")) return;
    (void)proc::Run({.path = consts::Tools().launchctl,
                     .args = {"bootout", service()},
                     .env = env(),
                     .out = proc::Output::kNull,
                     .err = proc::Output::kNull},
                    {.timeout = 90s});
    std::vector<std::string> pids = launchd("runs");
    for (const auto& p : launchd("pid")) pids.push_back(p);
    for (const auto& p : pids) {
      pid_t pid = static_cast<pid_t>(std::stol(p));
      // Only ours: every process of the job names a path under this test's home.
      auto cmdline = testkit::ReadText("/proc/" + p + "/cmdline");
      if (pid > 1 && cmdline && cmdline->find(home_->path()) != std::string::npos) {
        ::kill(pid, SIGKILL);
      }
    }
  }

  // Kills every process whose command line names a path under `root`: what a killed program
  // left running.
  static void killLeftUnder(const std::string& root) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto cmdline = testkit::ReadText(entry.path().string() + "/cmdline");
      pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid > 1 && pid != ::getpid() && cmdline && cmdline->find(root) != std::string::npos) {
        ::kill(pid, SIGKILL);
      }
    }
  }

  std::unique_ptr<testkit::TempDir> home_;
  testkit::TempDir work_;
  std::string dir_;
  std::unique_ptr<testkit::StandIns> standins_;
  std::unique_ptr<testkit::DevService> service_;
  std::unique_ptr<testkit::DevService> releases_;
  std::unique_ptr<proc::Child> holder_;  // a copy holding the app lock
};

TEST_F(SetupE2ETest, FirstStartPairsInstallsAndStartsTheInstalledCopy) {
  ASSERT_NO_FATAL_FAILURE(startService());
  standins_->Answer("hdiutil", {.args = std::vector<std::string>{"info", "-plist"},
                                .out = attachedImage("/Users/me/Downloads/Pelmora-k7qx-4m2p.dmg")});
  // Answers of computer control from an earlier pairing.
  testkit::WriteText(dir_ + "/desktop-consent.json", R"({"choice":"allowed"})");
  testkit::WriteText(dir_ + "/desktop-grants.json", R"({"keyboard":true})");

  auto app = start();
  auto pairing = service_->WaitForPairing();
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(standins_->WaitForCalls("open", 1));
  ASSERT_TRUE(service_->ConfirmPairing(pairing->code));
  Ran r = finish(*app);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Connect this computer in your browser. Code: " + pairing->code + "\n");

  // The pairing page, with the installer's invite code.
  EXPECT_EQ(calls("open"),
            (std::vector<StandInCall>{
                {"open", {pairing->verify_url + "#invite=" + std::string(kInvite)}}}));
  EXPECT_TRUE(logHas("설치 파일에서 연결 코드를 찾음"));

  EXPECT_EQ(link::LoadToken(dir_), kToken);
  EXPECT_EQ(testkit::ModeOf(dir_ + "/app-token"), 0600u);
  // The earlier answers are gone; a consent record without a choice is left, so the setup
  // screen asks the person again and greets them: no dialog says the computer is connected.
  EXPECT_TRUE(pairedConsent()) << testkit::ReadText(dir_ + "/desktop-consent.json").value_or("");
  EXPECT_FALSE(PathExists(dir_ + "/desktop-grants.json"));
  EXPECT_TRUE(dialogs().empty());

  // The installed copy and its login item.
  EXPECT_EQ(installedVersion(), std::string(consts::kVersion) + "\n");
  EXPECT_FALSE(PathExists(dir_ + "/Pelmora.app.new"));
  EXPECT_FALSE(PathExists(dir_ + "/Pelmora.app.old"));
  EXPECT_EQ(testkit::ReadText(plist()),
            schedule::RenderAppLaunchd(installedExe(), dir_ + "/launchd.log"));
  EXPECT_EQ(calls("launchctl"),
            (std::vector<StandInCall>{{"launchctl", {"bootout", service()}},
                                      {"launchctl", {"bootstrap", domain(), plist()}}}));
  EXPECT_TRUE(PathExists(dir_ + "/open-window"));

  // The copy the login item started comes online.
  auto hello = hellos(1);
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0].token, kToken);
  EXPECT_EQ(hello[0].version, consts::kVersion);
  EXPECT_TRUE(
      testkit::Eventually([&] { return lastRun() != 0 && state::ReadPid(dir_) == lastRun(); }));
  EXPECT_EQ(testkit::ReadText("/proc/" + std::to_string(lastRun()) + "/cmdline"),
            installedExe() + std::string("\0run\0", 5));
  // The installed copy carries the automation engine: computer control is there, not yet
  // allowed, and waits for the setup screen that no window can show here.
  auto states = service_->WaitForFrames("desktop_state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_NE(states[0].data.find(
                R"("allowed":false,"perm":"unknown","screen":"unknown","engine":"ready")"),
            std::string::npos)
      << states[0].data;
  EXPECT_TRUE(testkit::Eventually([&] {
    return logHas("창을 띄우지 못해 컴퓨터 조작 준비 화면을 보일 수 없다. 컴퓨터 조작은 꺼져 있다");
  }));
}

TEST_F(SetupE2ETest, UninstallRemovesTheInstallationAndLogsTheEnginesOut) {
  ASSERT_NO_FATAL_FAILURE(startService());
  testkit::EngineStandIns engines(standins_->dir(), false);
  testkit::InstallEngine(home_->Sub(".local/bin"), "claude");
  testkit::InstallEngine(home_->Sub(".local/bin"), "codex");
  auto first = start();
  auto pairing = service_->WaitForPairing();
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(service_->ConfirmPairing(pairing->code));
  ASSERT_EQ(finish(*first).code, 0);
  ASSERT_EQ(hellos(1).size(), 1u);
  ASSERT_TRUE(
      testkit::Eventually([&] { return lastRun() != 0 && state::ReadPid(dir_) == lastRun(); }));
  const pid_t running = lastRun();
  testkit::MakeDir(dir_ + "/engines/claude");
  testkit::MakeDir(dir_ + "/engines/codex");
  testkit::WriteText(dir_ + "/chats/c1.json", "{}");
  testkit::MakeDir(dir_ + "/claude");  // the older layout, made while the copy runs

  auto un = start({"uninstall"});
  Ran r = finish(*un);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "The app is off. It starts again at your next login.\n"
            "The app is gone. Your usual Claude Code and Codex settings are unchanged.\n");
  EXPECT_FALSE(PathExists(dir_));
  EXPECT_FALSE(PathExists(plist()));
  EXPECT_TRUE(launchd("pid").empty());
  EXPECT_TRUE(testkit::Eventually([&] { return !proc::Alive(running); }));

  // The running copy measured the engines at link-up; only the logouts count here.
  auto logouts = [&](std::string_view tool, std::string_view var) {
    std::vector<std::string> out;
    for (const auto& c : engines.Calls(tool)) {
      if (std::find(c.args.begin(), c.args.end(), "logout") == c.args.end()) continue;
      std::string line;
      for (const auto& a : c.args) line += a + " ";
      out.push_back(line + c.Getenv(var).value_or("-"));
    }
    return out;
  };
  EXPECT_EQ(logouts("claude", "CLAUDE_CONFIG_DIR"),
            (std::vector<std::string>{"auth logout " + dir_ + "/claude",
                                      "auth logout " + dir_ + "/engines/claude"}));
  EXPECT_EQ(logouts("codex", "CODEX_HOME"),
            (std::vector<std::string>{"logout " + dir_ + "/engines/codex"}));

  // Nothing still ending puts the app folder back.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(PathExists(dir_));
}

TEST_F(SetupE2ETest, UninstallWaitsForACopyStillEnding) {
  pair();
  testkit::WriteText(dir_ + "/chats/c1.json", "{}");
  holder_ = holdLock();
  ASSERT_TRUE(holder_);
  // A copy restarting names nobody in the pid file, so the stop signals nothing: it lets go of
  // the lock only when it is done.
  ASSERT_TRUE(state::WritePid(dir_, 0));
  std::atomic<int64_t> letGoAt = 0;
  std::thread ending([&] {
    std::this_thread::sleep_for(2s);  // the copy's own time to end
    letGoAt = base::SteadyClock::now().time_since_epoch().count();
    holder_->Signal(SIGKILL);
  });
  auto un = start({"uninstall"});
  Ran r = finish(*un);
  const int64_t doneAt = base::SteadyClock::now().time_since_epoch().count();
  ending.join();
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(letGoAt.load(), 0);
  EXPECT_GT(doneAt, letGoAt.load());
  EXPECT_FALSE(PathExists(dir_));
}

TEST_F(SetupE2ETest, AnExpiredPairingIsToldAndLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(startService());
  auto app = start();
  auto pairing = service_->WaitForPairing();
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(standins_->WaitForCalls("open", 1));
  ASSERT_TRUE(service_->ExpirePairing(pairing->code));
  Ran r = finish(*app);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Connect this computer in your browser. Code: " + pairing->code + "\n");

  // Without an invite code the page's address is opened as the service gave it.
  EXPECT_EQ(calls("open"), (std::vector<StandInCall>{{"open", {pairing->verify_url}}}));
  auto shown = dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shows(shown[0], "The connection timed out. Open the app again.")) << shown[0];
  EXPECT_TRUE(link::TokenGone(dir_));
  EXPECT_FALSE(logHas("연결 실패"));
  EXPECT_TRUE(calls("launchctl").empty());
  EXPECT_FALSE(PathExists(dir_ + "/Pelmora.app"));
  EXPECT_FALSE(PathExists(dir_ + "/open-window"));
}

TEST_F(SetupE2ETest, AnInterruptedPairingEndsWithoutAWord) {
  ASSERT_NO_FATAL_FAILURE(startService());
  // A browser that cannot be opened: the address is printed instead.
  standins_->Answer("open", {.err = "LSOpenURLsWithRole() failed\n", .exit_code = 1});
  auto app = start();
  auto pairing = service_->WaitForPairing();
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(standins_->WaitForCalls("open", 1));
  // At least one poll, so the program is waiting for the person.
  ASSERT_EQ(service_->WaitForRequests("/app/pair/poll").size(), 1u);
  app->Signal(SIGTERM);
  Ran r = finish(*app);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Connect this computer in your browser. Code: " + pairing->code + "\n" +
                       pairing->verify_url + "\n");
  EXPECT_TRUE(dialogs().empty());
  EXPECT_TRUE(link::TokenGone(dir_));
  EXPECT_FALSE(logHas("연결 실패"));
  EXPECT_TRUE(calls("launchctl").empty());
}

TEST_F(SetupE2ETest, ASecondStartOnlyAsksTheRunningCopyToOpenItsWindow) {
  ASSERT_NO_FATAL_FAILURE(startService());
  pair();
  auto running = holdLock();
  ASSERT_TRUE(running);
  // The installed copy is as new as this build, or newer.
  for (std::string installed : {std::string(consts::kVersion), std::string("99.0.0")}) {
    SCOPED_TRACE(installed);
    installFake(installed);
    Ran r = finish(*start());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(PathExists(dir_ + "/open-window"));
    EXPECT_EQ(testkit::ReadText(dir_ + "/open-window"), "");
    EXPECT_TRUE(standins_->Calls().empty());
    EXPECT_TRUE(service_->Requests().empty());
    EXPECT_FALSE(PathExists(dir_ + "/update.log"));
    EXPECT_FALSE(running->Exited());
    EXPECT_EQ(installedVersion(), installed + "\n");
    ASSERT_EQ(::unlink((dir_ + "/open-window").c_str()), 0);
  }
}

// An interrupt or terminate signal before the command's signal watch exists ends the program
// at once, as it would any program: here while the second start waits for a hung installed
// copy to tell its version.
TEST_F(SetupE2ETest, ASignalEndsTheSecondStartWhileTheInstalledCopyHangs) {
  ASSERT_NO_FATAL_FAILURE(startService());
  pair();
  auto running = holdLock();
  ASSERT_TRUE(running);
  testkit::WriteText(installedExe(), "#!/bin/sh\nwhile :; do /bin/sleep 1; done\n", 0755);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto app = start();
    ASSERT_TRUE(app);
    // The installed copy was asked for its version and hangs.
    ASSERT_TRUE(testkit::Eventually([&] {
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto cmdline = testkit::ReadText(entry.path().string() + "/cmdline");
        if (cmdline &&
            cmdline->find(installedExe() + std::string("\0--version", 10)) != std::string::npos) {
          return true;
        }
      }
      return false;
    }));
    app->Signal(sig);
    // Well within the ten seconds the version may take.
    auto st = app->WaitFor(5s);
    ASSERT_TRUE(st) << "still running after the signal";
    EXPECT_TRUE(!st->exited && st->signal == sig) << st->Text();
    killLeftUnder(installedExe());
  }
}

// A swap killed between its two renames by an earlier build leaves the installed copy only as
// ".old". The next start puts it back before anything else, so it is found, kept when newer,
// and started by the login item.
TEST_F(SetupE2ETest, AStartPutsBackAnInstalledCopyLeftOnlyAsOld) {
  if (!realBuildVersion()) GTEST_SKIP() << "a development build is never older";
  ASSERT_NO_FATAL_FAILURE(startService());
  pair();
  testkit::MakeBundle(dir_, {.version = "99.0.0",
                             .team = std::string(consts::kTeamID),
                             .script = R"(echo "$@" > "$HOME/started")"});
  std::filesystem::rename(dir_ + "/Pelmora.app", dir_ + "/Pelmora.app.old");

  Ran r = finish(*start());
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(PathExists(dir_ + "/Pelmora.app.old"));
  EXPECT_EQ(installedVersion(), "99.0.0\n");
  EXPECT_TRUE(logHas(" 설치 건너뜀: ")) << log();
  EXPECT_TRUE(
      testkit::Eventually([&] { return testkit::ReadText(home_->Sub("started")) == "run\n"; }));
}

// Stopping an older running copy, first start waits for it to let go of the app lock. An
// interrupt ends that wait and the command, as it ends an interrupted pairing: nothing shown,
// nothing installed; the next start installs.
TEST_F(SetupE2ETest, AnInterruptWhileTheStoppedCopyLingersInstallsNothing) {
  if (!realBuildVersion()) GTEST_SKIP() << "a development build is never newer";
  ASSERT_NO_FATAL_FAILURE(startService());
  pair();
  installFake("0.9.0");
  // An older copy that does not end on the terminate signal.
  auto lingering = holdLock(true);
  ASSERT_TRUE(lingering);

  auto app = start();
  ASSERT_TRUE(app);
  ASSERT_TRUE(testkit::Eventually([&] { return logHas("떠 있는 옛 판을 끄고 바꾼다"); }));
  ASSERT_TRUE(standins_->WaitForCalls("launchctl", 1));
  app->Signal(SIGINT);
  Ran r = finish(*app, 30s);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(dialogs().empty());
  EXPECT_FALSE(logHas("옛 판이 아직 끝나지 않았다"));
  EXPECT_EQ(installedVersion(), "0.9.0\n");
  EXPECT_EQ(calls("launchctl"), (std::vector<StandInCall>{{"launchctl", {"bootout", service()}}}));
}

// Opened twice at the same moment (a double launch, or a terminal and the Finder), the computer
// is paired once: one code, one page, no dialog from the second copy, and one installed copy
// that comes online.
TEST_F(SetupE2ETest, TwoFirstStartsAtOnceTogetherPairOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(freshHome());
    ASSERT_NO_FATAL_FAILURE(startService({.auto_confirm = true}));
    auto first = start();
    auto second = start();
    ASSERT_TRUE(first && second);
    Ran a = finish(*first);
    Ran b = finish(*second);
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(b.code, 0);
    EXPECT_EQ(service_->Pairings().size(), 1u);
    EXPECT_EQ(calls("open").size(), 1u);
    // The copy that paired leaves the greeting to the setup screen; the other says nothing.
    EXPECT_TRUE(dialogs().empty());
    EXPECT_TRUE(pairedConsent());
    EXPECT_FALSE(logHas("연결 실패"));
    EXPECT_EQ(link::LoadToken(dir_), kToken);
    EXPECT_EQ(hellos(1).size(), 1u);
    EXPECT_EQ(installedVersion(), std::string(consts::kVersion) + "\n");
    if (HasFailure()) break;
  }
}

TEST_F(SetupE2ETest, ANewerBuildReplacesAnOlderRunningCopy) {
  if (!realBuildVersion()) GTEST_SKIP() << "a development build is never newer";
  ASSERT_NO_FATAL_FAILURE(startService());
  pair();
  installFake("0.9.0");
  auto old = holdLock();
  ASSERT_TRUE(old);
  const pid_t oldPid = state::ReadPid(dir_);

  Ran r = finish(*start());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      logHas("새 판 " + std::string(consts::kVersion) + " 을 열었다. 떠 있는 옛 판을 끄고 바꾼다"));

  // The old copy got the terminate signal and let go of the lock.
  auto ended = old->WaitFor(30s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited && ended->code == 128 + SIGTERM) << ended->Text();
  EXPECT_FALSE(proc::Alive(oldPid));

  // Its login item unloaded, then this build installed and its login item loaded.
  EXPECT_EQ(calls("launchctl"),
            (std::vector<StandInCall>{{"launchctl", {"bootout", service()}},
                                      {"launchctl", {"bootout", service()}},
                                      {"launchctl", {"bootstrap", domain(), plist()}}}));
  EXPECT_EQ(installedVersion(), std::string(consts::kVersion) + "\n");
  EXPECT_TRUE(PathExists(dir_ + "/open-window"));
  EXPECT_TRUE(calls("open").empty());  // no pairing

  auto hello = hellos(1);
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0].version, consts::kVersion);
  EXPECT_TRUE(
      testkit::Eventually([&] { return lastRun() != 0 && state::ReadPid(dir_) == lastRun(); }));
}

// What the person sees and the log keeps when a step of first start fails, and a step whose
// failure does not stop it.
TEST_F(SetupE2ETest, EachFailureIsLoggedAndShownAsItShouldBe) {
  struct Case {
    const char* what;
    bool paired;
    std::function<void()> prepare;
    int code;
    std::string logLine;  // what the one line logged starts with
    std::string dialog;   // the text shown
  };
  const std::string installFailed = "Couldn't install the app. Open it again.";
  const std::vector<Case> cases = {
      {"the service refuses the pairing", false,
       [this] {
         service_->Script("/app/pair/start", testkit::HttpAnswer::Json(500, R"({"error":"x"})"));
       },
       1, "연결 실패: ", "Couldn't connect. Check your internet and open the app again."},
      {"leftovers of an earlier pairing stay", false,
       [this] {
         testkit::MakeDir(dir_ + "/engines");
         holder_ = holdLock();
       },
       1, "연결 실패: ",
       "Files left from the earlier connection could not be removed. Quit the Pelmora app, open "
       "it again and connect."},
      {"the consent records cannot be removed", false,
       [this] { testkit::WriteText(dir_ + "/desktop-consent.json/x", ""); }, 0,
       "컴퓨터 조작 대답 지우기 실패: ", "This computer is connected."},
      {"installing fails", true,
       [this] {
         standins_->Answer("ditto", {.err = "ditto: No space left on device\n", .exit_code = 1});
       },
       1, "설치 실패: ", installFailed},
      {"the login item does not load", true,
       [this] {
         standins_->Answer("launchctl", {.contains = "bootstrap",
                                         .err = "Bootstrap failed: 5: Input/output error\n",
                                         .exit_code = 5});
       },
       1, "자동 실행 등록 실패: ", installFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    holder_.reset();
    ASSERT_NO_FATAL_FAILURE(freshHome());
    ASSERT_NO_FATAL_FAILURE(startService({.auto_confirm = true}));
    if (c.paired) pair();
    c.prepare();

    Ran r = finish(*start());
    EXPECT_EQ(r.code, c.code);
    std::vector<std::string> logged;
    for (const auto& line : testkit::Lines(log())) {
      for (std::string_view prefix : {"연결 실패: ", "설치 실패: ", "자동 실행 등록 실패: ",
                                      "설치 건너뜀: ", "컴퓨터 조작 대답 지우기 실패: "}) {
        if (line.find(prefix) != std::string::npos) logged.push_back(line);
      }
    }
    ASSERT_EQ(logged.size(), 1u) << log();
    EXPECT_NE(logged[0].find(c.logLine), std::string::npos) << logged[0];
    auto shown = dialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shows(shown[0], c.dialog)) << shown[0];
    EXPECT_EQ(PathExists(dir_ + "/open-window"), c.code == 0);
    // A login item that never loaded is not left behind.
    EXPECT_EQ(PathExists(plist()), c.code == 0);
    EXPECT_EQ(link::TokenGone(dir_), !c.paired && c.code != 0);
    // While another copy keeps the leftovers, no pairing starts.
    if (holder_) {
      EXPECT_TRUE(service_->Requests().empty());
    }
  }
}

TEST_F(SetupE2ETest, ANewerInstalledCopyStaysAndIsStarted) {
  if (!realBuildVersion()) GTEST_SKIP() << "a development build is never older";
  ASSERT_NO_FATAL_FAILURE(startService());
  pair();
  testkit::MakeBundle(dir_, {.version = "99.0.0",
                             .team = std::string(consts::kTeamID),
                             .script = R"(echo "$@" > "$HOME/started")"});
  Ran r = finish(*start());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  auto lines = testkit::Lines(log());
  ASSERT_EQ(lines.size(), 1u) << log();
  EXPECT_NE(lines[0].find(" 설치 건너뜀: "), std::string::npos) << lines[0];
  EXPECT_TRUE(dialogs().empty());
  EXPECT_EQ(installedVersion(), "99.0.0\n");
  // The login item names the installed copy and starts it.
  EXPECT_EQ(testkit::ReadText(plist()),
            schedule::RenderAppLaunchd(installedExe(), dir_ + "/launchd.log"));
  EXPECT_TRUE(
      testkit::Eventually([&] { return testkit::ReadText(home_->Sub("started")) == "run\n"; }));
  EXPECT_TRUE(PathExists(dir_ + "/open-window"));
}

TEST_F(SetupE2ETest, TheInstalledCopyUpdatesWhenTheServiceAnnouncesANewerVersion) {
  if (!realBuildVersion()) GTEST_SKIP() << "a development build does not update itself";
  // The newer build as a signed release: its bundle with the team's signature, zipped.
  const std::string bundle = work_.Sub("release/Pelmora.app");
  testkit::MakeDir(work_.Sub("release"));
  std::filesystem::path exe(PELMORA_APP_NEXT_PATH);
  std::filesystem::copy(exe.parent_path().parent_path().parent_path(), bundle,
                        std::filesystem::copy_options::recursive);
  testkit::WriteText(bundle + "/Contents/_CodeSignature/team", std::string(consts::kTeamID) + "\n");
  const std::string zip = work_.Sub("Pelmora.zip");
  testkit::ZipFolder(bundle, zip);
  std::string body = testkit::ReadText(zip).value();

  // The release hosts, as the test build's host map and trusted authority expect them.
  testkit::DevServiceOptions o;
  o.port = testkit::kTestReleasePort;
  o.port_wait = testkit::kFixedPortWait;
  o.tls_cert_pem = testkit::ReadText(std::string(testkit::kTestServerCertFile)).value_or("");
  o.tls_key_pem = testkit::ReadText(std::string(testkit::kTestServerKeyFile)).value_or("");
  releases_ = std::make_unique<testkit::DevService>(o);
  auto st = releases_->Start();
  ASSERT_TRUE(st) << st.error().Text();
  auto key = testkit::LoadReleaseKey(std::string(testkit::kReleaseKeyFiles[0]));
  ASSERT_TRUE(key) << key.error().Text();
  std::string manifest = R"({"version":")" + std::string(kNextVersion) +
                         R"(","files":{"darwin-universal":{"url":"/downloads/Pelmora-next.zip",)" +
                         R"("sha256":")" + testkit::Sha256Hex(body) + R"(","size":)" +
                         std::to_string(body.size()) + "}}}";
  releases_->Publish("/downloads/Pelmora-next.zip", std::move(body));
  ASSERT_TRUE(testkit::PublishSigned(*releases_, "/downloads/app.json", manifest, *key));

  // The service tells every copy that comes online about the newer version.
  ASSERT_NO_FATAL_FAILURE(startService({.latest_version = std::string(kNextVersion)}));
  pair();
  Ran r = finish(*start());
  ASSERT_EQ(r.code, 0);

  // The installed copy comes online, fetches the release, swaps it in and ends with 75; the
  // login item starts the new version, which comes online in its turn.
  auto hello = hellos(2, 180s);
  ASSERT_EQ(hello.size(), 2u);
  EXPECT_EQ(hello[0].version, consts::kVersion);
  EXPECT_EQ(hello[1].version, kNextVersion);
  EXPECT_EQ(hello[1].token, kToken);
  EXPECT_TRUE(logHas("새 판으로 바꿈. 다시 시작"));
  EXPECT_EQ(launchd("exits"), std::vector<std::string>{"exit 75"});
  // The job's supervisor writes down a start after it, so the new copy may speak first.
  EXPECT_TRUE(testkit::Eventually([&] { return launchd("runs").size() == 2; }))
      << launchd("runs").size();
  EXPECT_EQ(installedVersion(), std::string(kNextVersion) + "\n");
  EXPECT_FALSE(PathExists(dir_ + "/self-work"));
  EXPECT_FALSE(PathExists(dir_ + "/Pelmora.app.old"));
  EXPECT_TRUE(testkit::Eventually([&] { return state::ReadPid(dir_) == lastRun(); }));
  EXPECT_EQ(releases_->WaitForRequests("/downloads/Pelmora-next.zip").size(), 1u);
}

}  // namespace
}  // namespace pelmora::cmd
