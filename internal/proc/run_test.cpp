#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/proc/proc.h"
#include "internal/proc/test_child.h"

namespace pelmora::proc {
namespace {

using namespace std::chrono_literals;
using testing::ChildSpec;
using testing::PathSpec;

RunResult RunOrDie(const Spec& spec, const RunOptions& opts = {}) {
  auto r = proc::Run(spec, opts);
  EXPECT_TRUE(r) << base::ErrorText(r);
  return r ? *r : RunResult{};
}

// Standard output keeps its head, standard error its tail.
TEST(RunTest, OutputCaps) {
  struct Case {
    size_t out_n, err_n, out_cap, err_cap;
  } cases[] = {
      {0, 0, 100, 100},
      {10, 10, 100, 100},
      {100, 100, 100, 100},
      {101, 101, 100, 100},
      {5, 5, 0, 0},
      {(3 << 20) + 3, 300'000, 1000, 4096},
      {200'000, 70'000, 4 << 20, 64 << 10},
  };
  for (const auto& c : cases) {
    RunOptions opts;
    opts.out_cap = c.out_cap;
    opts.err_cap = c.err_cap;
    auto r =
        RunOrDie(ChildSpec({"out", std::to_string(c.out_n), "err", std::to_string(c.err_n)}), opts);
    SCOPED_TRACE(std::to_string(c.out_n) + "/" + std::to_string(c.err_n));
    EXPECT_TRUE(r.status.Success());
    std::string out = testing::OutPattern(c.out_n), err = testing::ErrPattern(c.err_n);
    EXPECT_TRUE(r.out == out.substr(0, c.out_cap));
    EXPECT_EQ(r.out_truncated, c.out_n > c.out_cap);
    EXPECT_TRUE(r.err == err.substr(err.size() - std::min(err.size(), c.err_cap)));
    EXPECT_EQ(r.err_truncated, c.err_n > c.err_cap);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.cancelled);
  }
}

TEST(RunTest, MergedAndDiscardedOutput) {
  Spec spec = ChildSpec({"say", "a", "say-err", "b", "say", "c", "exit", "4"});
  spec.err = Output::kMerge;
  auto r = RunOrDie(spec);
  EXPECT_EQ(r.out, "a\nb\nc\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status.Text(), "exit status 4");

  spec.out = Output::kNull;
  spec.err = Output::kNull;
  r = RunOrDie(spec);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status.Text(), "exit status 4");
}

TEST(RunTest, InputText) {
  Spec spec = ChildSpec({"echo"});
  spec.input = Input::kText;
  spec.input_text = testing::ErrPattern(1 << 20);
  auto r = RunOrDie(spec);
  EXPECT_TRUE(r.out == spec.input_text);

  spec.input = Input::kPipe;
  EXPECT_EQ(base::ErrorText(proc::Run(spec)), "proc: Run cannot feed an input pipe");
}

TEST(RunTest, TimeLimit) {
  RunOptions opts;
  // Long enough for the child to start and speak on a loaded machine.
  opts.timeout = 1s;
  auto r = RunOrDie(ChildSpec({"say", "started", "sleep-forever"}), opts);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.status.Text(), "signal: terminated");
  EXPECT_EQ(r.out, "started\n");

  // A child that ignores the stop signal is killed after the grace; the signal is the one asked
  // for, to the whole group.
  Spec spec = ChildSpec({"ignore-term", "grandchild", "group", "600000", "sleep-forever"});
  spec.group = Group::kOwnGroup;
  opts.timeout = 2s;
  opts.grace = 100ms;
  r = RunOrDie(spec, opts);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.Text(), "signal: killed");
  EXPECT_TRUE(testing::WaitGone(std::stoi(r.out)));

  opts.stop_signal = SIGINT;
  opts.timeout = 100ms;
  r = RunOrDie(ChildSpec({"sleep-forever"}), opts);
  EXPECT_EQ(r.status.Text(), "signal: interrupt");
}

TEST(RunTest, ContextCancellation) {
  testing::TempDir dir;
  const std::string marker = dir.Path() + "/started";

  // Cancelled while it runs.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks;
  tasks.Go([&, cancel = cancel] {
    if (testing::WaitFile(marker)) cancel();
  });
  RunOptions opts;
  opts.ctx = ctx;
  auto r = RunOrDie(ChildSpec({"touch", marker, "sleep-forever"}), opts);
  tasks.Wait();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.Text(), "signal: terminated");

  // A deadline of the context counts as its end, not as the time limit.
  auto [timed, release] = base::WithTimeout(base::Context::Background(), 100ms);
  opts.ctx = timed;
  r = RunOrDie(ChildSpec({"sleep-forever"}), opts);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  release();

  // Ended before: nothing starts.
  std::remove(marker.c_str());
  opts.ctx = ctx;
  auto failed = proc::Run(ChildSpec({"touch", marker}), opts);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), base::kCanceled));
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(RunTest, PipeHeldOpenByAGrandchild) {
  // Escaped into its own session: Run gives up on the pipe after the drain period.
  Spec spec = ChildSpec({"say", "hi", "grandchild", "session", "600000", "exit", "5"});
  spec.drain = 100ms;
  auto r = RunOrDie(spec);
  EXPECT_EQ(r.status.Text(), "exit status 5");
  ASSERT_EQ(r.out.substr(0, 3), "hi\n");
  pid_t escaped = std::stoi(r.out.substr(3));
  EXPECT_FALSE(testing::Gone(escaped));
  kill(escaped, SIGKILL);

  // Left in the group of a child whose group dies with it: the pipe ends with the group.
  spec = ChildSpec({"say", "hi", "grandchild", "group", "600000"});
  spec.group = Group::kOwnSession;
  spec.kill_group_on_exit = true;
  spec.drain = 600s;
  r = RunOrDie(spec);
  EXPECT_TRUE(r.status.Success());
  EXPECT_TRUE(testing::WaitGone(std::stoi(r.out.substr(3))));
}

TEST(RunTest, StartFailure) {
  auto r = proc::Run(PathSpec("/nonexistent/tool"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "fork/exec /nonexistent/tool: no such file or directory");
}

TEST(OutputTest, ErrorTexts) {
  const std::string name = "proc_test_child";
  struct Case {
    std::vector<std::string> steps;
    std::string error;  // empty: success
  } cases[] = {
      {{"say", "fine", "say-err", "noise"}, ""},
      {{"say-err", " \t boom \n", "exit", "3"}, name + ": exit status 3: boom"},
      {{"say-err", "line one", "say-err", "line two", "exit", "1"},
       name + ": exit status 1: line one\nline two"},
      {{"say", "out only", "exit", "3"}, name + ": exit status 3"},
      {{"say-err", " \n ", "exit", "2"}, name + ": exit status 2"},
      {{"raise", "9"}, name + ": signal: killed"},
  };
  for (const auto& c : cases) {
    auto r = proc::Output(ChildSpec(c.steps));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << base::ErrorText(r);
      EXPECT_EQ(*r, "fine\n");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }

  auto missing = proc::Output(PathSpec("/nonexistent/tool"));
  EXPECT_EQ(base::ErrorText(missing), "fork/exec /nonexistent/tool: no such file or directory");

  RunOptions opts;
  opts.timeout = 50ms;
  auto timed_out = proc::Output(ChildSpec({"sleep-forever"}), opts);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Text(), name + ": context deadline exceeded");
  EXPECT_TRUE(base::Is(timed_out.error(), base::kDeadlineExceeded));

  auto [ctx, release] = base::WithTimeout(base::Context::Background(), 50ms);
  opts = {};
  opts.ctx = ctx;
  auto ended = proc::Output(ChildSpec({"sleep-forever"}), opts);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Text(), name + ": context deadline exceeded");
  EXPECT_TRUE(base::Is(ended.error(), base::kDeadlineExceeded));
  release();
}

}  // namespace
}  // namespace pelmora::proc
