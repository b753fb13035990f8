#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/process.h"
#include "internal/proc/test_child.h"

namespace pelmora::agent {
namespace {

using namespace std::chrono_literals;
using proc::testing::kChildPath;
using proc::testing::OutPattern;
using ::testing::HasSubstr;

Cmd ShortChild(std::vector<std::string> steps) {
  return Cmd{.Path = kChildPath, .Args = std::move(steps)};
}

base::Context Within(base::Duration d) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  (void)cancel;  // ends at its deadline
  return ctx;
}

TEST(RunShortTest, OutputAndExitStatus) {
  struct Case {
    std::vector<std::string> steps;
    std::string out;
    int status;
  } cases[] = {
      {{"say", "1.2.3", "exit", "0"}, "1.2.3\n", 0},
      {{"say", "partial", "say-err", "why", "exit", "3"}, "partial\n", 3},
      {{"say", "before", "raise", "9"}, "before\n", -1},
      {{"exit", "255"}, "", 255},
  };
  for (const auto& c : cases) {
    ShortResult r = runShort(Within(30s), Spawn, ShortChild(c.steps));
    EXPECT_EQ(r.Out, c.out) << c.steps[0];
    EXPECT_EQ(r.Status, c.status) << c.steps[0];
    EXPECT_TRUE(r.Err) << base::ErrorText(r.Err);
  }
}

TEST(RunShortTest, AStartFailureGivesMinusOneAndTheError) {
  ShortResult r = runShort(Within(30s), Spawn, Cmd{.Path = "/nonexistent/codex"});
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Status, -1);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().Text(), "fork/exec /nonexistent/codex: no such file or directory");
}

TEST(RunShortTest, ATimeLimitKillsTheWholeGroup) {
  // The start is handed over once the child has printed: a loaded machine may take longer than
  // the limit to get it there, and the limit then ends it at once.
  proc::testing::TempDir dir;
  const std::string printed = dir.Path() + "/printed";
  Starter oncePrinted = [&](const Cmd& cmd) {
    auto p = Spawn(cmd);
    if (p) {
      EXPECT_TRUE(proc::testing::WaitFile(printed));
    }
    return p;
  };
  ShortResult r = runShort(Within(300ms), oncePrinted,
                           ShortChild({"grandchild", "group", "600000", "say", "printed",
                                       "ignore-term", "touch", printed, "sleep-forever"}));
  EXPECT_EQ(r.Status, -1);
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(r.Err.error().Is(base::kDeadlineExceeded));
  // What it printed is kept.
  EXPECT_THAT(r.Out, HasSubstr("\nprinted\n"));
  EXPECT_TRUE(proc::testing::WaitGone(std::stoi(r.Out)));
}

TEST(RunShortTest, CancellationIsTheContextsError) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  ShortResult r = runShort(ctx, Spawn, ShortChild({"sleep-forever"}));
  EXPECT_EQ(r.Status, -1);
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(r.Err.error().Is(base::kCanceled));
}

TEST(RunShortTest, ReadsOneMebibyteAndEndsOnlyAtTheLimit) {
  // The child would exit 0 after writing all of it; the rest is never read, so it cannot.
  ShortResult r = runShort(Within(500ms), Spawn, ShortChild({"out", "3000000", "exit", "0"}));
  EXPECT_EQ(r.Out.size(), kShortOutputMax);
  EXPECT_TRUE(r.Out == OutPattern(kShortOutputMax));
  EXPECT_EQ(r.Status, -1);
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(r.Err.error().Is(base::kDeadlineExceeded));

  // Exactly the limit is fine.
  r = runShort(Within(30s), Spawn, ShortChild({"out", std::to_string(kShortOutputMax)}));
  EXPECT_EQ(r.Out.size(), kShortOutputMax);
  EXPECT_EQ(r.Status, 0);
  EXPECT_TRUE(r.Err);
}

TEST(RunShortTest, StandardInputFromTextOrStream) {
  Cmd text = ShortChild({"echo"});
  text.Stdin = "from text";
  EXPECT_EQ(runShort(Within(30s), Spawn, text).Out, "from text");

  auto pipe = std::make_shared<InputPipe>();
  Cmd stream = ShortChild({"echo"});
  stream.Input = pipe;
  std::thread writer([pipe] {
    (void)pipe->Write("from ");
    (void)pipe->Write("stream");
    pipe->Close();
  });
  ShortResult r = runShort(Within(30s), Spawn, stream);
  writer.join();
  EXPECT_EQ(r.Out, "from stream");
  EXPECT_EQ(r.Status, 0);
}

// A process whose wait fails without an exit status.
class lostProc final : public Proc, Stream {
 public:
  base::Status Interrupt() override { return {}; }
  base::Status Kill() override { return {}; }
  std::string StderrTail() override { return ""; }
  Stream& Stdout() override { return *this; }
  WaitResult Wait() override {
    return std::unexpected(WaitError{base::Error("wait: no child processes"), std::nullopt});
  }
  bool WaitExit(const base::Context&) override { return true; }
  base::Status Read(const base::Context&, size_t,
                    const std::function<void(std::string_view)>& fn) override {
    fn("some");
    return {};
  }
};

TEST(RunShortTest, UsesTheGivenStarterAndReportsOtherWaitFailures) {
  std::vector<std::string> started;
  Starter start = [&](const Cmd& c) -> base::Result<std::shared_ptr<Proc>> {
    started.push_back(c.Path);
    return std::make_shared<lostProc>();
  };
  ShortResult r = runShort(Within(30s), start, Cmd{.Path = "/x/claude"});
  EXPECT_EQ(started, std::vector<std::string>{"/x/claude"});
  EXPECT_EQ(r.Out, "some");
  EXPECT_EQ(r.Status, -1);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().Text(), "wait: no child processes");
}

}  // namespace
}  // namespace pelmora::agent
