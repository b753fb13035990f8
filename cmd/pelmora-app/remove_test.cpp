#include "cmd/pelmora-app/remove.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "cmd/pelmora-app/test_pin.h"
#include "cmd/pelmora-app/test_process.h"
#include "internal/link/token.h"
#include "internal/selfupdate/self.h"
#include "internal/state/lock.h"
#include "internal/testkit/engine_standins.h"
#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;
using testkit::PathExists;

// An installation as first start leaves it, the engines of both layouts logged in, and the
// stand-in engines and launchctl beside it.
class RemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Process p = TestProcess(home_.path(), "en");
    std::string standins = standins_.dir();
    p.environ = [standins] { return std::vector<std::string>{"PELMORA_STANDIN_DIR=" + standins}; };
    p.out = [this](std::string_view s) { out_ += s; };
    d_ = newDepsAt(p, "");
    d_->self.AppsDir = home_.Sub("Applications");
    d_->self.Verify = [this](const std::string&, const std::string&) { return verify_; };
    testkit::InstallEngine(home_.Sub(".local/bin"), "claude");
    testkit::InstallEngine(home_.Sub(".local/bin"), "codex");
  }

  // Fills the app folder `dir` (the app folder of `d_` from now on).
  void install(const std::string& dir) {
    d_->appDir = dir;
    d_->self.names.Dir = dir;
    ASSERT_TRUE(link::SaveToken(dir, "tok"));
    testkit::WriteText(dir + "/engines/claude/.credentials.json", "{}");
    testkit::WriteText(dir + "/engines/codex/auth.json", "{}");
    testkit::WriteText(dir + "/claude/settings.json", "{}");  // the older layout
    testkit::WriteText(dir + "/chats/c1.json", "{}");
    testkit::WriteText(d_->self.InstalledExe(), "exe");
    testkit::WriteText(d_->self.AppsDir + "/Pelmora.app/Contents/MacOS/pelmora-app", "exe");
    testkit::WriteText(d_->sched.plistPath(), "<plist/>");
  }

  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    for (auto& line : testkit::Lines(testkit::ReadText(d_->dir() + "/update.log").value_or(""))) {
      out.push_back(line.substr(line.find(' ') + 1));  // without the time
    }
    return out;
  }

  // The configuration folders the engines were logged out of, in order.
  std::vector<std::string> logouts(std::string_view tool, std::string_view var) {
    std::vector<std::string> out;
    for (const auto& c : engines_.Calls(tool)) {
      std::string line;
      for (const auto& a : c.args) line += a + " ";
      out.push_back(line + c.Getenv(var).value_or("-"));
    }
    return out;
  }

  testkit::TempDir home_;
  testkit::StandIns standins_{home_.Sub("standins")};
  testkit::EngineStandIns engines_{home_.Sub("standins"), false};
  std::shared_ptr<deps> d_;
  std::string out_;
  base::Status verify_;
};

TEST_F(RemovalTest, RemovesEverythingAfterLoggingTheEnginesOut) {
  install(d_->dir());
  const std::string dir = d_->dir();
  const std::string apps = d_->self.AppsDir + "/Pelmora.app";

  EXPECT_EQ(removeFromComputer(base::Context::Background(), *d_), 0);
  EXPECT_FALSE(PathExists(dir));
  EXPECT_FALSE(PathExists(apps));
  EXPECT_FALSE(PathExists(d_->sched.plistPath()));
  auto launchctl = standins_.Calls("launchctl");
  ASSERT_EQ(launchctl.size(), 1u);
  EXPECT_EQ(launchctl[0].args[0], "bootout");
  // The older layout first, each engine only where its own folder is.
  EXPECT_EQ(logouts("claude", "CLAUDE_CONFIG_DIR"),
            (std::vector<std::string>{"auth logout " + dir + "/claude",
                                      "auth logout " + dir + "/engines/claude"}));
  EXPECT_EQ(logouts("codex", "CODEX_HOME"),
            (std::vector<std::string>{"logout " + dir + "/engines/codex"}));
}

TEST_F(RemovalTest, EveryStepRunsWhateverFailedBefore) {
  // The app folder is the home folder here, so it stays and its log can be read.
  struct Case {
    const char* what;
    std::function<std::function<void()>()> breakIt;  // answers the undo; nothing: skip
    int code;
    const char* line;  // the log line's start; "" for none
  };
  const std::string home = home_.path();
  auto pinned = [](const std::string& file) {
    return [file]() -> std::function<void()> {
      testkit::WriteText(file, "x");
      return pin(file.substr(0, file.rfind('/')), file);
    };
  };
  const Case cases[] = {
      {"login item",
       [&]() -> std::function<void()> {
         std::filesystem::remove(d_->sched.plistPath());
         testkit::WriteText(d_->sched.plistPath() + "/x", "x");
         return [] {};
       },
       0, "자동 실행 해제 실패: "},
      {"installed copy", pinned(home + "/Pelmora.app/Contents/stuck"), 1, "사본 삭제 실패: "},
      {"copy in the Applications folder",
       pinned(home_.path() + "/Applications/Pelmora.app/Contents/stuck"), 1,
       "응용 프로그램 폴더: "},
      {"a copy signed by another team stays",
       [&]() -> std::function<void()> {
         verify_ = base::Fail(base::Error("signed by someone else"));
         return [] {};
       },
       0, "응용 프로그램 폴더: 우리 서명이 아닌 번들"},
      {"token",
       [&]() -> std::function<void()> {
         std::filesystem::remove(home + "/app-token");
         testkit::WriteText(home + "/app-token/x", "x");
         return [] {};
       },
       1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install(home);
    verify_ = {};
    std::filesystem::remove(home + "/update.log");
    auto undo = c.breakIt();
    if (!undo) GTEST_SKIP() << "cannot make a file unremovable here";
    EXPECT_EQ(removeFromComputer(base::Context::Background(), *d_), c.code);
    undo();
    auto lines = logLines();
    if (*c.line == 0) {
      EXPECT_TRUE(lines.empty()) << lines[0];
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    }
    // The steps after the failing one still ran; the home folder itself stays.
    EXPECT_FALSE(PathExists(home + "/engines"));
    EXPECT_FALSE(PathExists(home + "/chats"));
    EXPECT_FALSE(PathExists(home + "/claude"));
    EXPECT_FALSE(link::LoadToken(home) == "tok");
    const bool appsStays = std::string_view(c.line).starts_with("응용");
    EXPECT_EQ(PathExists(home + "/Applications/Pelmora.app"), appsStays);
    EXPECT_TRUE(PathExists(home));
    // Clean for the next case.
    std::filesystem::remove_all(home + "/app-token");
    std::filesystem::remove_all(home + "/Pelmora.app");
    std::filesystem::remove_all(home + "/Applications");
    std::filesystem::remove_all(d_->sched.plistPath());
  }
}

TEST_F(RemovalTest, AnAppFolderThatStaysFailsTheRemoval) {
  install(d_->dir());
  const std::string dir = d_->dir();
  testkit::WriteText(dir + "/stuck", "x");
  auto undo = pin(dir, dir + "/stuck");
  if (!undo) GTEST_SKIP() << "cannot make a file unremovable here";
  d_->logGuard = std::make_shared<state::LogGuard>(1ms);
  EXPECT_EQ(removeFromComputer(base::Context::Background(), *d_), 1);
  undo();
  EXPECT_TRUE(link::TokenGone(dir));
  EXPECT_FALSE(PathExists(dir + "/engines"));
}

TEST_F(RemovalTest, UninstallWaitsForTheStoppedCopyToLetGo) {
  install(d_->dir());
  const std::string dir = d_->dir();
  // A copy still ending: it holds the lock a while after the stop.
  auto lock = state::TryAppLock(dir);
  ASSERT_TRUE(lock && lock->Held());
  std::atomic<bool> released = false;
  std::thread ending([&] {
    std::this_thread::sleep_for(300ms);  // the copy's own time to end, not a synchronisation
    released = true;
    lock->Release();
  });
  EXPECT_EQ(uninstall(base::Context::Background(), *d_), 0);
  EXPECT_TRUE(released);
  ending.join();
  EXPECT_EQ(out_,
            "The app is off. It starts again at your next login.\n"
            "The app is gone. Your usual Claude Code and Codex settings are unchanged.\n");
  EXPECT_FALSE(PathExists(dir));
}

TEST_F(RemovalTest, UninstallRemovesAlsoWhenTheCopyOutlivesTheWait) {
  struct Case {
    const char* what;
    bool interrupted;
  };
  for (const Case& c : {Case{"the wait passes", false}, Case{"interrupted", true}}) {
    SCOPED_TRACE(c.what);
    install(home_.Sub("app-" + std::string(c.interrupted ? "i" : "w")));
    const std::string dir = d_->dir();
    auto lock = state::TryAppLock(dir);
    ASSERT_TRUE(lock && lock->Held());
    d_->pace.uninstallWait = c.interrupted ? 1h : 200ms;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (c.interrupted) cancel();
    EXPECT_EQ(uninstall(ctx, *d_), 0);
    EXPECT_FALSE(link::LoadToken(dir) == "tok");
    EXPECT_FALSE(PathExists(dir + "/engines"));
    lock->Release();
  }
}

}  // namespace
}  // namespace pelmora::cmd
