#include "internal/agent/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/latch.h"
#include "internal/proc/test_child.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::agent {
namespace {

using namespace std::chrono_literals;
using proc::testing::ErrPattern;
using proc::testing::kChildPath;
using proc::testing::OutPattern;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Cmd Child(std::vector<std::string> steps) {
  return Cmd{.Path = kChildPath, .Args = std::move(steps)};
}

std::shared_ptr<Proc> StartOrDie(const Cmd& cmd, const Starter& start = Spawn) {
  auto p = start(cmd);
  if (!p) {
    ADD_FAILURE() << p.error().Text();
    std::abort();
  }
  return *p;
}

// Standard output read on a task of its own, as it comes.
class Reader {
 public:
  explicit Reader(Proc& p) {
    thread_ = std::thread([this, &p] {
      end_ = p.Stdout().Read({}, Stream::kNoLimit, [this](std::string_view s) {
        std::lock_guard lk(mu_);
        text_.append(s);
      });
      done_.Close();
    });
  }
  ~Reader() { thread_.join(); }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  bool Sees(std::string_view s) {
    return testkit::Eventually([&] { return Text().find(s) != std::string::npos; }, 30s);
  }
  // Whether reading ended within the limit.
  bool Ended(base::Duration limit = 30s) { return done_.WaitFor(limit); }
  const base::Status& End() { return end_; }

 private:
  std::mutex mu_;
  std::string text_;
  base::Status end_;
  base::Latch done_;
  std::thread thread_;
};

std::string ReadAll(Proc& p) {
  std::string out;
  auto r = p.Stdout().Read({}, Stream::kNoLimit, [&](std::string_view s) { out.append(s); });
  EXPECT_TRUE(r) << base::ErrorText(r);
  return out;
}

TEST(TailBufferTest, HoldsTheNewestBytes) {
  struct Case {
    size_t max;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {4, {}, ""},
      {4, {"ab"}, "ab"},
      {4, {"ab", "cd"}, "abcd"},
      {4, {"ab", "cde"}, "bcde"},
      {4, {"abcdefgh"}, "efgh"},
      {4, {"abc", "", "defghij", "k"}, "hijk"},
      {4, {"abcd", "e"}, "bcde"},
  };
  for (const auto& c : cases) {
    tailBuffer b(c.max);
    for (const auto& w : c.writes) EXPECT_EQ(b.Write(w), w.size());
    EXPECT_EQ(b.Bytes(), c.want);
  }
}

TEST(SpawnTest, KeepsTheLast4096BytesOfStandardError) {
  auto p = StartOrDie(Child({"err", "10000", "say", "done"}));
  EXPECT_EQ(ReadAll(*p), "done\n");
  EXPECT_TRUE(p->Wait());
  EXPECT_EQ(p->StderrTail(), ErrPattern(10000).substr(10000 - 4096));
}

TEST(SpawnTest, LeadsAProcessGroupWithTheGivenEnvironmentAndFolder) {
  testkit::TempDir t;
  auto p = StartOrDie(Cmd{.Path = kChildPath,
                          .Args = {"print-ids", "print-cwd", "print-env"},
                          .Env = std::vector<std::string>{"A=1", "B=two"},
                          .Dir = t.path()});
  std::string out = ReadAll(*p);
  EXPECT_TRUE(p->Wait());
  auto first = out.find('\n'), second = out.find('\n', first + 1);
  int pid = 0, pgid = 0;
  ASSERT_EQ(std::sscanf(out.substr(0, first).c_str(), "%d %d", &pid, &pgid), 2);
  EXPECT_EQ(pid, pgid);
  EXPECT_EQ(out.substr(first + 1, second - first - 1), t.path());
  EXPECT_THAT(proc::testing::SplitNul(out.substr(second + 1)), ElementsAre("A=1", "B=two"));
}

TEST(SpawnTest, StandardInputIsTheTextOrTheNullDevice) {
  struct Case {
    std::string stdin_text;
    std::string want;
  } cases[] = {{"", ""}, {"hello\n", "hello\n"}, {OutPattern(300000), OutPattern(300000)}};
  for (const auto& c : cases) {
    Cmd cmd = Child({"echo"});
    cmd.Stdin = c.stdin_text;
    auto p = StartOrDie(cmd);
    EXPECT_TRUE(ReadAll(*p) == c.want) << c.stdin_text.size();
    EXPECT_TRUE(p->Wait());
  }
}

TEST(SpawnTest, WaitTellsHowTheChildEnded) {
  struct Case {
    std::vector<std::string> steps;
    bool ok;
    std::optional<int> status;
    std::string text;
  } cases[] = {
      {{"exit", "0"}, true, std::nullopt, ""},
      {{"exit", "3"}, false, 3, "exit status 3"},
      {{"raise", "9"}, false, -1, "signal: killed"},
      {{"raise", "15"}, false, -1, "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto p = StartOrDie(Child(c.steps));
    ReadAll(*p);
    for (int twice = 0; twice < 2; ++twice) {
      WaitResult w = p->Wait();
      ASSERT_EQ(w.has_value(), c.ok) << c.steps[0];
      if (c.ok) continue;
      EXPECT_EQ(w.error().Status, c.status);
      EXPECT_EQ(w.error().Err.Text(), c.text);
    }
  }
}

TEST(SpawnTest, AStartFailureIsReturned) {
  auto p = Spawn(Cmd{.Path = "/nonexistent/claude"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "fork/exec /nonexistent/claude: no such file or directory");
  testkit::TempDir t;
  p = Spawn(Cmd{.Path = kChildPath, .Dir = t.Sub("gone")});
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Text(), HasSubstr("no such file or directory"));
}

TEST(SpawnTest, InterruptAndKillReachTheWholeGroup) {
  for (bool kill : {false, true}) {
    auto p = StartOrDie(Child({"grandchild", "group", "600000", "say", "ready", "sleep-forever"}));
    Reader r(*p);
    ASSERT_TRUE(r.Sees("ready\n"));
    pid_t grandchild = std::stoi(r.Text());
    EXPECT_TRUE(kill ? p->Kill() : p->Interrupt());
    // Everything in the group ended, so the pipe reached its end.
    ASSERT_TRUE(r.Ended());
    EXPECT_TRUE(r.End()) << base::ErrorText(r.End());
    WaitResult w = p->Wait();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Err.Text(), kill ? "signal: killed" : "signal: interrupt");
    EXPECT_TRUE(proc::testing::WaitGone(grandchild));
  }
}

TEST(SpawnTest, KillReleasesAReaderAndWaitWhileAnotherSessionHoldsThePipes) {
  // The output wait is long, so only the close after the kill can release the reader and Wait.
  Starter start = Spawner({.OutputWait = 600s, .CloseAfterKill = 200ms});
  auto p = StartOrDie(Child({"grandchild", "session", "600000", "say", "ready", "sleep-forever"}),
                      start);
  Reader r(*p);
  ASSERT_TRUE(r.Sees("ready\n"));
  pid_t grandchild = std::stoi(r.Text());
  // Once it has left the group, the kill cannot reach it.
  ASSERT_TRUE(testkit::Eventually([&] { return getsid(grandchild) == grandchild; }, 30s));
  EXPECT_TRUE(p->Kill());
  EXPECT_TRUE(r.Ended());
  ASSERT_FALSE(r.End());
  EXPECT_TRUE(r.End().error().Is(ErrClosed));
  // Nor does the standard error, which the grandchild holds as well, hold Wait.
  WaitResult w;
  base::Latch waited;
  std::thread waiter([&] {
    w = p->Wait();
    waited.Close();
  });
  EXPECT_TRUE(waited.WaitFor(30s));
  // The grandchild outlived the group and still holds the pipes.
  EXPECT_FALSE(proc::testing::Gone(grandchild));
  ::kill(grandchild, SIGKILL);
  waiter.join();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Status, -1);
}

TEST(SpawnTest, ADescendantHoldingThePipesDoesNotHoldWait) {
  Starter start = Spawner({.OutputWait = 200ms});
  auto p = StartOrDie(Child({"grandchild", "session", "600000", "say-err", "bye"}), start);
  Reader r(*p);
  // The child has exited; the grandchild keeps both pipes open.
  EXPECT_TRUE(r.Ended());
  EXPECT_TRUE(r.End().error().Is(ErrClosed));
  EXPECT_TRUE(p->Wait());
  EXPECT_EQ(p->StderrTail(), "bye\n");
  ::kill(std::stoi(r.Text()), SIGKILL);
}

// WaitExit watches the child's end while its output is still unread; with KillGroupOnExit the
// end also takes what the child left in its group, so the output then reaches its end.
TEST(SpawnTest, WaitExitLeavesTheOutputToItsReader) {
  for (bool killGroup : {true, false}) {
    SCOPED_TRACE(killGroup ? "the group goes with the child" : "the group stays");
    Starter start = Spawner({.OutputWait = killGroup ? 600s : 200ms});
    Cmd cmd = Child({"say", "first", "grandchild", "group", "600000", "exit", "4"});
    cmd.KillGroupOnExit = killGroup;
    auto p = StartOrDie(cmd, start);
    EXPECT_TRUE(p->WaitExit(base::Context::Background()));
    std::string out;
    auto end = p->Stdout().Read({}, Stream::kNoLimit, [&](std::string_view s) { out += s; });
    ASSERT_EQ(out.substr(0, 6), "first\n");
    pid_t grandchild = std::stoi(out.substr(6));
    if (killGroup) {
      EXPECT_TRUE(end) << base::ErrorText(end);  // the end of the pipe, not the output wait
      EXPECT_TRUE(proc::testing::WaitGone(grandchild));
    } else {
      EXPECT_TRUE(end.error().Is(ErrClosed));
      EXPECT_FALSE(proc::testing::Gone(grandchild));
      ::kill(grandchild, SIGKILL);
    }
    WaitResult w = p->Wait();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Status, 4);
  }
  // A context that ends first.
  auto p = StartOrDie(Child({"sleep-forever"}));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  EXPECT_FALSE(p->WaitExit(ctx));
  EXPECT_TRUE(p->Kill());
  EXPECT_TRUE(p->WaitExit(base::Context::Background()));
}

TEST(SpawnTest, WaitClosesTheStandardOutput) {
  auto p = StartOrDie(Child({"out", "100"}));
  EXPECT_TRUE(p->Wait());
  auto r = p->Stdout().Read({}, Stream::kNoLimit, [](std::string_view) {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed));
}

TEST(SpawnTest, ReadingEndsWithItsContext) {
  auto p = StartOrDie(Child({"sleep-forever"}));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto r = p->Stdout().Read(ctx, Stream::kNoLimit, [](std::string_view) {});
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded));
  // Destroying a running child ends it with its group.
}

TEST(SpawnTest, ClosingTheInputClosesTheChildsInput) {
  auto pipe = std::make_shared<InputPipe>();
  Cmd cmd = Child({"echo", "say", "after-eof"});
  cmd.Input = pipe;
  cmd.Stdin = "ignored: the stream replaces the text";
  auto p = StartOrDie(cmd);
  Reader r(*p);
  ASSERT_TRUE(pipe->Write("first "));
  ASSERT_TRUE(r.Sees("first "));
  ASSERT_TRUE(pipe->Write(OutPattern(200000)));
  ASSERT_TRUE(r.Sees(OutPattern(200000)));
  pipe->Close();
  // The child read its end of input, went on and exited.
  ASSERT_TRUE(r.Ended());
  EXPECT_TRUE(r.End());
  EXPECT_TRUE(r.Text() == "first " + OutPattern(200000) + "after-eof\n");
  EXPECT_TRUE(p->Wait());
  EXPECT_FALSE(pipe->Write("late"));
}

TEST(SpawnTest, AWriterIsNotLeftWaitingForAChildThatEnded) {
  auto pipe = std::make_shared<InputPipe>();
  Cmd cmd = Child({"exit", "0"});
  cmd.Input = pipe;
  auto p = StartOrDie(cmd);
  EXPECT_TRUE(p->Wait());
  auto w = pipe->Write("nobody reads this");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrClosedPipe));
}

TEST(SpawnTest, DroppingARunningChildEndsIt) {
  auto pipe = std::make_shared<InputPipe>();
  Cmd cmd = Child({"print-ids", "sleep-forever"});
  cmd.Input = pipe;
  pid_t pid = 0;
  {
    auto p = StartOrDie(cmd);
    auto reading = base::WithCancel(base::Context::Background());
    std::string line;
    (void)p->Stdout().Read(reading.first, Stream::kNoLimit,
                           [&line, stop = reading.second](std::string_view s) {
                             line.append(s);
                             if (line.find('\n') != std::string::npos) stop();
                           });
    pid = std::stoi(line);
  }
  EXPECT_TRUE(proc::testing::WaitGone(pid));
  EXPECT_FALSE(pipe->Write("nobody reads this"));
}

TEST(InputPipeTest, HandsOverInOrderAndEndsOnClose) {
  InputPipe pipe;
  std::string got;
  std::thread reader([&] {
    for (;;) {
      auto chunk = pipe.Read({});
      ASSERT_TRUE(chunk);
      if (chunk->empty()) break;
      got += *chunk;
    }
  });
  ASSERT_TRUE(pipe.Write("a"));
  ASSERT_TRUE(pipe.Write(""));
  ASSERT_TRUE(pipe.Write(OutPattern(200000)));
  pipe.Close();
  reader.join();
  EXPECT_TRUE(got == "a" + OutPattern(200000));
  EXPECT_TRUE(pipe.Write("x").error().Is(ErrClosedPipe));
}

TEST(InputPipeTest, ClosingEitherSideReleasesAWaitingWriter) {
  for (bool reader_side : {false, true}) {
    InputPipe pipe;
    base::Status w;
    std::thread writer([&] { w = pipe.Write("never taken"); });
    std::this_thread::sleep_for(20ms);  // most likely waiting by now; the answer is the same
    reader_side ? pipe.CloseRead() : pipe.Close();
    writer.join();
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(ErrClosedPipe));
  }
  InputPipe pipe;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = pipe.Read(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled));
}

}  // namespace
}  // namespace pelmora::agent
