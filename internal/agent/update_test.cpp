// The engines' own update command and the logouts, on stand-ins.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/agent/checker.h"
#include "internal/agent/checker_fixture.h"
#include "internal/base/task_group.h"
#include "internal/testkit/engine_standins.h"
#include "internal/testkit/wait.h"

namespace pelmora::agent {
namespace {

using namespace std::chrono_literals;
using testing::CheckerHome;
using ::testing::IsEmpty;
using testkit::EngineAnswer;
using testkit::Eventually;

using Strings = std::vector<std::string>;
const base::Context updateCtx = base::Context::Background();

TEST(UpdateTest, TheReportIsTheEndOfTheOutputAndTheErrorTail) {
  CheckerHome h;
  ASSERT_TRUE(h.c.Paths.EnsureDirs());  // as the update coordinator does first
  // The person's own configuration variables are not the update's business either.
  std::vector<std::string> env = h.c.Sys.Environ();
  env.push_back("CODEX_HOME=/Users/me/.codex");
  env.push_back("CLAUDE_CONFIG_DIR=/Users/me/.claude");
  h.c.Sys.Environ = [env] { return env; };
  std::string out;
  for (int i = 0; i < 30; ++i)
    out += fmt::format("progress {:02} ", i) + std::string(87, '.') + "\n";
  ASSERT_EQ(out.size(), 3000u);
  out.pop_back();  // the stand-in ends each line itself
  h.engines.Answer("codex", {.args = Strings{"update"},
                             .lines = {{.out = out}, {.err = "error: permission denied"}},
                             .exit_code = 1});
  UpdateResult r = h.c.Update(updateCtx, "codex");
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(r.Err.error().Is(ErrUpdateFailed));
  EXPECT_EQ(r.Err.error().Text(), "업데이트 명령이 실패했습니다");
  const std::string whole = out + "\nerror: permission denied";
  EXPECT_EQ(r.Report, whole.substr(whole.size() - 2048));

  auto calls = h.engines.Calls("codex");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, Strings{"update"});
  EXPECT_EQ(calls[0].dir, h.c.Paths.Work);
  EXPECT_EQ(calls[0].Getenv("CODEX_HOME"), std::nullopt);
  EXPECT_EQ(calls[0].Getenv("CLAUDE_CONFIG_DIR"), std::nullopt);
  EXPECT_TRUE(calls[0].Getenv("PATH").value_or("").starts_with(h.home.bin() + ":"));
  EXPECT_EQ(calls[0].input, "");
  EXPECT_TRUE(calls[0].input_closed) << "no input";

  h.engines.Answer("claude", {.args = Strings{"update"},
                              .lines = {{.out = "Checking for updates"},
                                        {.out = "Successfully updated to 2.3.0"}}});
  r = h.c.Update(updateCtx, "claude");
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.Report, "Checking for updates\nSuccessfully updated to 2.3.0");
}

TEST(UpdateTest, ExitStatusesWithNothingPrinted) {
  const struct {
    EngineAnswer rule;
    bool ok;
  } cases[] = {
      {{.args = Strings{"update"}}, true},
      {{.args = Strings{"update"}, .exit_code = 2}, false},
      {{.args = Strings{"update"}, .signal = 9}, false},
  };
  for (const auto& c : cases) {
    CheckerHome h;
    ASSERT_TRUE(h.c.Paths.EnsureDirs());
    ASSERT_TRUE(h.c.Paths.EnsureDirs());  // as the update coordinator does first
    h.engines.Answer("claude", c.rule);
    UpdateResult r = h.c.Update(updateCtx, "claude");
    EXPECT_EQ(r.Report, "");
    EXPECT_EQ(r.Err.has_value(), c.ok) << base::ErrorText(r.Err);
    if (!c.ok) {
      EXPECT_TRUE(r.Err.error().Is(ErrUpdateFailed));
    }
  }
}

TEST(UpdateTest, AnUpdatePastItsLimitIsKilledWithItsGroupAndKeepsWhatItPrinted) {
  CheckerHome h;
  ASSERT_TRUE(h.c.Paths.EnsureDirs());  // as the update coordinator does first
  h.engines.Answer("codex", {.args = Strings{"update"},
                             .ignore_sigint = true,
                             .grandchild = "group",
                             .lines = {{.out = "downloading 10%"}, {.err = "slow network"}},
                             .hang = true});
  // Long enough for the stand-in to print under load; the limit, not the stand-in, ends it.
  h.c.UpdateLimit = 2s;
  UpdateResult r = h.c.Update(updateCtx, "codex");
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(r.Err.error().Is(ErrUpdateTimeout));
  EXPECT_FALSE(r.Err.error().Is(ErrUpdateFailed));
  EXPECT_EQ(r.Err.error().Text(), "업데이트가 제한 시간 안에 끝나지 않았습니다");
  EXPECT_EQ(r.Report, "downloading 10%\nslow network");
  ASSERT_EQ(h.engines.Grandchildren().size(), 1u);
}

TEST(UpdateTest, TheCallersCancellationPassesThrough) {
  CheckerHome h;
  ASSERT_TRUE(h.c.Paths.EnsureDirs());  // as the update coordinator does first
  h.engines.Answer(
      "claude",
      {.args = Strings{"update"}, .lines = {{.out = "50%", .touch = "printed"}}, .hang = true});
  auto [ctx, cancel] = base::WithCancel(updateCtx);
  UpdateResult r;
  {
    base::TaskGroup task;
    ASSERT_TRUE(task.Go([&, ctx = ctx] { r = h.c.Update(ctx, "claude"); }));
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(h.engines.dir() + "/printed"); }));
    cancel();
  }
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(r.Err.error().Is(base::kCanceled));
  EXPECT_FALSE(r.Err.error().Is(ErrUpdateFailed));
  EXPECT_FALSE(r.Err.error().Is(ErrUpdateTimeout));
  EXPECT_EQ(r.Report, "50%");
}

TEST(UpdateTest, EnginesThatAreNotThereOrNoEngineAtAll) {
  CheckerHome h;
  ASSERT_TRUE(h.c.Paths.EnsureDirs());  // as the update coordinator does first
  for (std::string_view id : {"gemini", "", "Claude"}) {
    UpdateResult r = h.c.Update(updateCtx, id);
    EXPECT_EQ(r.Report, "");
    ASSERT_FALSE(r.Err);
    EXPECT_TRUE(r.Err.error().Is(ErrUpdateFailed)) << id;
  }
  h.RemoveEngines();
  for (std::string_view id : {"claude", "codex"}) {
    UpdateResult r = h.c.Update(updateCtx, id);
    EXPECT_EQ(r.Report, "");
    ASSERT_FALSE(r.Err);
    EXPECT_TRUE(r.Err.error().Is(ErrNoCLI));
    EXPECT_EQ(r.Err.error().Text(), "엔진 CLI 를 찾지 못했습니다");
  }
  EXPECT_THAT(h.engines.Calls("claude"), IsEmpty());
  EXPECT_THAT(h.engines.Calls("codex"), IsEmpty());

  // An update that cannot start.
  CheckerHome other;
  ASSERT_TRUE(other.c.Paths.EnsureDirs());
  other.c.Sys.Spawn = [](const Cmd&) -> base::Result<std::shared_ptr<Proc>> {
    return base::Fail("fork/exec: resource temporarily unavailable");
  };
  UpdateResult r = other.c.Update(updateCtx, "codex");
  EXPECT_EQ(r.Report, "");
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(r.Err.error().Is(ErrUpdateFailed));
}

TEST(UpdateTest, AnErrorTailThatBeginsInsideACharacter) {
  CheckerHome h;
  ASSERT_TRUE(h.c.Paths.EnsureDirs());  // as the update coordinator does first
  // 4203 bytes with the line feed: the kept 4096 begin in the middle of a "가".
  std::string err;
  for (int i = 0; i < 1400; ++i) err += "가";
  err += "!!";
  h.engines.Answer("codex", {.args = Strings{"update"}, .lines = {{.err = err}}});
  UpdateResult r = h.c.Update(updateCtx, "codex");
  EXPECT_TRUE(r.Err);
  std::string want;
  for (int i = 0; i < 682; ++i) want += "가";
  want += "!!";
  EXPECT_EQ(r.Report, want);
}

TEST(LogoutTest, LogsEachEngineOutOfTheFoldersItIsGiven) {
  CheckerHome h;
  ASSERT_TRUE(h.c.Paths.EnsureDirs());  // as the update coordinator does first
  const Paths old = layout(h.home.Sub("old layout"));
  h.engines.Answer("claude", {.args = Strings{"auth", "logout"}, .exit_code = 1});
  h.c.Sys.LogoutClaude(updateCtx, old);
  h.c.Sys.LogoutCodex(updateCtx, old);
  auto claude = h.engines.Calls("claude");
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(claude[0].args, (Strings{"auth", "logout"}));
  EXPECT_EQ(claude[0].dir, h.home.Sub("home"));
  EXPECT_EQ(claude[0].Getenv("CLAUDE_CONFIG_DIR"), old.Claude);
  EXPECT_EQ(claude[0].input, "");
  auto codex = h.engines.Calls("codex");
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0].args, Strings{"logout"});
  EXPECT_EQ(codex[0].dir, h.home.Sub("home"));
  EXPECT_EQ(codex[0].Getenv("CODEX_HOME"), old.Codex);
  EXPECT_EQ(codex[0].Getenv("CLAUDE_CONFIG_DIR"), std::nullopt);
}

TEST(LogoutTest, ALogoutThatHangsIsOverAtItsLimitAndNothingRunsWithoutTheEngine) {
  CheckerHome h;
  ASSERT_TRUE(h.c.Paths.EnsureDirs());  // as the update coordinator does first
  h.engines.Answer("codex", {.args = Strings{"logout"}, .ignore_sigint = true, .hang = true});
  h.c.Sys.LogoutTimeout = 300ms;
  h.c.Sys.LogoutCodex(updateCtx, h.c.Paths);
  EXPECT_EQ(h.Starts("codex").size(), 1u);

  CheckerHome none;
  none.RemoveEngines();
  none.c.Sys.LogoutClaude(updateCtx, none.c.Paths);
  none.c.Sys.LogoutCodex(updateCtx, none.c.Paths);
  EXPECT_THAT(none.engines.Calls("claude"), IsEmpty());
  EXPECT_THAT(none.engines.Calls("codex"), IsEmpty());
}

}  // namespace
}  // namespace pelmora::agent
