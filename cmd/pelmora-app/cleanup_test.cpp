#include "cmd/pelmora-app/cleanup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "cmd/pelmora-app/test_pin.h"
#include "cmd/pelmora-app/test_process.h"
#include "internal/link/token.h"
#include "internal/state/lock.h"
#include "internal/state/pid.h"
#include "internal/testkit/engine_standins.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;
using testkit::PathExists;

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Process p = TestProcess(home_.path());
    std::string standins = engines_.dir();
    p.environ = [standins] { return std::vector<std::string>{"PELMORA_STANDIN_DIR=" + standins}; };
    d_ = newDepsAt(p, "");
    testkit::InstallEngine(home_.Sub(".local/bin"), "claude");
    testkit::InstallEngine(home_.Sub(".local/bin"), "codex");
    dir_ = d_->dir();
    testkit::MakeDir(dir_);
  }

  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    for (auto& line : testkit::Lines(testkit::ReadText(dir_ + "/update.log").value_or(""))) {
      out.push_back(line.substr(line.find(' ') + 1));  // without the time
    }
    return out;
  }

  testkit::TempDir home_;
  testkit::EngineStandIns engines_{home_.Sub("standins"), false};
  std::shared_ptr<deps> d_;
  std::string dir_;
};

TEST_F(CleanupTest, TheOlderLayoutGoesWithoutFollowingLinks) {
  // The older layout's entries, folders and files alike; `claude` is a link to a folder
  // elsewhere, which must stay.
  const std::string elsewhere = home_.Sub("my-claude");
  testkit::WriteText(elsewhere + "/settings.json", "{}");
  testkit::MakeSymlink(elsewhere, dir_ + "/claude");
  testkit::WriteText(dir_ + "/codex/auth.json", "{}");
  testkit::WriteText(dir_ + "/prompts/claude.md", "x");
  testkit::WriteText(dir_ + "/work/a/b", "x");
  for (const char* file :
       {"mcp.json", "codex-probe.json", "probe-canary.txt", "login-browser.sh", "login-urls.txt"}) {
    testkit::WriteText(dir_ + "/" + file, "x");
  }
  // What belongs to the current layout and the pairing stays.
  ASSERT_TRUE(link::SaveToken(dir_, "tok"));
  testkit::WriteText(dir_ + "/engines/claude/x", "x");
  testkit::WriteText(dir_ + "/chats/c.json", "{}");

  cleanupLegacy(base::Context::Background(), *d_);
  EXPECT_EQ(testkit::ListDir(dir_), (std::vector<std::string>{"app-token", "chats", "engines"}));
  EXPECT_EQ(testkit::ReadText(elsewhere + "/settings.json"), "{}");
  EXPECT_TRUE(logLines().empty());
  // Only the engine whose folder is its own was logged out.
  EXPECT_TRUE(engines_.Calls("claude").empty());
  auto codex = engines_.Calls("codex");
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0].args, (std::vector<std::string>{"logout"}));
  EXPECT_EQ(codex[0].Getenv("CODEX_HOME"), dir_ + "/codex");
}

TEST_F(CleanupTest, AnEntryThatStaysIsLoggedAndTheRestStillGo) {
  testkit::WriteText(dir_ + "/work/stuck", "x");
  testkit::WriteText(dir_ + "/prompts/claude.md", "x");
  testkit::WriteText(dir_ + "/login-urls.txt", "x");
  auto undo = pin(dir_ + "/work", dir_ + "/work/stuck");
  if (!undo) GTEST_SKIP() << "cannot make a file unremovable here";

  cleanupLegacy(base::Context::Background(), *d_);
  undo();
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("옛 실행 자리 정리 실패: work: ")) << lines[0];
  EXPECT_FALSE(PathExists(dir_ + "/prompts"));
  EXPECT_FALSE(PathExists(dir_ + "/login-urls.txt"));
}

TEST_F(CleanupTest, LeftoversAreEngineDataWithoutATokenFile) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    bool left;
  };
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"chats without a token file", [&] { testkit::MakeDir(dir_ + "/chats"); }, true},
      {"a link named engines", [&] { testkit::MakeSymlink("/nonexistent", dir_ + "/engines"); },
       true},
      {"an empty token file beside engines",
       [&] {
         testkit::WriteText(dir_ + "/app-token", "");
         testkit::MakeDir(dir_ + "/engines");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& name : testkit::ListDir(dir_)) {
      std::filesystem::remove_all(dir_ + "/" + name);
    }
    c.prepare();
    EXPECT_EQ(leftEngines(*d_), c.left);
  }
}

TEST_F(CleanupTest, ClearLeftRemovesLeftoversUnderTheLock) {
  testkit::WriteText(dir_ + "/engines/codex/auth.json", "{}");
  testkit::WriteText(dir_ + "/chats/c.json", "{}");
  ASSERT_TRUE(state::WritePid(dir_, 4242));
  EXPECT_TRUE(clearLeft(base::Context::Background(), *d_));
  EXPECT_FALSE(PathExists(dir_ + "/engines"));
  EXPECT_FALSE(PathExists(dir_ + "/chats"));
  EXPECT_EQ(state::ReadPid(dir_), 0);
  EXPECT_FALSE(state::AppLockHeld(dir_));
}

TEST_F(CleanupTest, ClearLeftNeverCleansUnderARunningCopy) {
  testkit::MakeDir(dir_ + "/engines");
  auto running = state::TryAppLock(dir_);  // another open file: a running copy
  ASSERT_TRUE(running && running->Held());
  ASSERT_TRUE(state::WritePid(dir_, 4242));
  d_->pace.leftoversWait = 200ms;

  auto st = clearLeft(base::Context::Background(), *d_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrLeftovers));
  EXPECT_EQ(st.error().Text(), "앞 연결에서 남은 파일을 지우지 못함");
  EXPECT_TRUE(PathExists(dir_ + "/engines"));
  EXPECT_EQ(state::ReadPid(dir_), 4242);

  // An interrupted wait answers the interruption, not the leftovers.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  st = clearLeft(ctx, *d_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled));
  EXPECT_TRUE(PathExists(dir_ + "/engines"));
}

}  // namespace
}  // namespace pelmora::cmd
