// The run manager with stand-in engines: the final event, the stop sequence, the time limits,
// and that nothing of an engine outlives its run.

#include "internal/agent/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/engine_fixture.h"
#include "internal/base/context.h"
#include "internal/proc/ledger.h"
#include "internal/testkit/engine_standins.h"

namespace pelmora::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::EngineHome;
using testing::EventReport;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RecordingSink;
using testing::Report;
using testkit::EngineAnswer;
using testkit::EngineLine;
using testkit::EngineSignalAnswer;
namespace claude = testing::claude;

const Usage kUsage{.In = 1, .CW = 2, .CR = 3, .Out = 4};

Event Done(bool finished = false, std::optional<Usage> usage = std::nullopt) {
  return Event{.Type = "done", .Finished = finished, .Usage = usage};
}
Event Error(std::string code, std::string detail = "") {
  return Event{.Type = "error", .Code = std::move(code), .Detail = std::move(detail)};
}
Event Text(std::string text) { return Event{.Type = "text_delta", .Text = std::move(text)}; }

// Claude runs report their new session first; the reports after it.
std::vector<Report> AfterSession(const RecordingSink& sink) {
  auto reports = sink.Reports();
  EXPECT_FALSE(reports.empty());
  if (!reports.empty() && !reports[0].event) reports.erase(reports.begin());
  return reports;
}

class RunnerTest : public ::testing::Test {
 protected:
  EngineHome home;
  testkit::EngineStandIns& engines = home.engines();
  std::unique_ptr<Runner> runner = home.MakeRunner();
  Spec spec = testing::MakeSpec("claude");

  void TearDown() override {
    home.ExpectNothingLeft("claude");
    home.ExpectNothingLeft("codex");
    EXPECT_THAT(home.Refused(), IsEmpty());
    EXPECT_THAT(home.RunFiles(), IsEmpty());
  }
};

// Scripted engines and the one final event each makes.
TEST_F(RunnerTest, FinalEvents) {
  const std::string longDetail(230, 'x');
  struct Case {
    std::string name;
    EngineAnswer answer;
    std::vector<Report> want;
    std::vector<std::string> logs;
  } cases[] = {
      {"end of turn then exit",
       {.lines = {{.out = claude::Text("hi")}, {.out = claude::kEnd}}},
       {EventReport(Text("hi")), EventReport(Done(true, kUsage))}},
      {"end of turn as a last line without a line feed",
       {.lines = {{.out = claude::kEnd, .partial = true}}},
       {EventReport(Done(true, kUsage))}},
      {"exit without an end of turn",
       {.lines = {{.out = claude::Text("hi")}}},
       {EventReport(Text("hi")), EventReport(Error("internal"))}},
      {"exit 3 without an end: the standard error, token hidden, in the log",
       {.lines = {{.err = "boom ${env:PELMORA_RUN_TOKEN}"}, {.err = "second line"}},
        .exit_code = 3},
       {EventReport(Error("internal"))},
       {"CLI 끝남: boom <token> / second line"}},
      {"a failure of another kind carries no detail",
       {.lines = {{.out = claude::Failed("something broke")}}, .exit_code = 1},
       {EventReport(Error("internal"))}},
      {"a failure with its detail, cut to 200 characters, token hidden",
       {.lines = {{.out = claude::Failed("You hit your limit ${env:PELMORA_RUN_TOKEN} " +
                                         longDetail)}},
        .exit_code = 1},
       {EventReport(Error("cli_rate_limited",
                          "You hit your limit <token> " + longDetail.substr(0, 173) + "…"))}},
      {"a failure without detail takes the first later one, and the last token counts",
       // The engine writes on after the interrupt, and ends by itself.
       {.ignore_sigint = true,
        .lines = {{.out = claude::kRateLimited},
                  {.out = claude::Text("not delivered")},
                  {.out = claude::Failed("rate limit reached ${env:PELMORA_RUN_TOKEN}")},
                  {.out = claude::Failed("a later detail")},
                  {.out = claude::kEnd}},
        .exit_code = 1},
       {EventReport(Event{.Type = "error",
                          .Code = "cli_rate_limited",
                          .Detail = "rate limit reached <token>",
                          .Usage = kUsage})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EngineHome h;
    h.engines().Answer("claude", c.answer);
    auto r = h.MakeRunner();
    RecordingSink sink;
    r->Run(base::Context::Background(), spec, sink);
    EXPECT_EQ(AfterSession(sink), c.want);
    EXPECT_EQ(h.logs().Lines(), c.logs);
    h.ExpectNothingLeft("claude");
  }
}

// Each way of stopping a run, with an engine that obeys the interrupt and one that only a kill
// ends: the run ends done, not finished, and nothing of the engine is left.
TEST_F(RunnerTest, StopSequence) {
  enum class Trigger { kStop, kStopAll, kContext };
  for (Trigger trigger : {Trigger::kStop, Trigger::kStopAll, Trigger::kContext}) {
    for (bool ignoresInterrupt : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "trigger " << static_cast<int>(trigger)
                                        << " ignores SIGINT " << ignoresInterrupt);
      testing::EngineHome h;
      h.engines().Answer("claude", {.ignore_sigint = ignoresInterrupt,
                                    .lines = {{.out = claude::Text("working")}},
                                    .hang = true});
      auto r = h.MakeRunner();
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      RecordingSink sink;
      sink.onEvent = [&](const Event& e) {
        if (e.Type != "text_delta") return;
        if (trigger == Trigger::kStop) {
          r->Stop(spec.RunID);
          r->Stop(spec.RunID);  // harmless
        } else if (trigger == Trigger::kStopAll) {
          r->StopAll();
        } else {
          cancel();
        }
      };
      r->Run(ctx, spec, sink);
      EXPECT_EQ(AfterSession(sink),
                (std::vector<Report>{EventReport(Text("working")), EventReport(Done())}));
      h.ExpectNothingLeft("claude");
    }
  }
}

TEST_F(RunnerTest, AfterStopAllARunIsOneDoneAndStartsNothing) {
  runner->Stop("nobody");  // no such run: nothing happens
  runner->StopAll();
  RecordingSink sink;
  runner->Run(base::Context::Background(), spec, sink);
  EXPECT_EQ(sink.Reports(), std::vector<Report>{EventReport(Done())});
  EXPECT_EQ(sink.RunIDs(), std::vector<std::string>{"run-1"});
  EXPECT_THAT(engines.Calls("claude"), IsEmpty());
  runner->StopAll();  // again: harmless
}

TEST_F(RunnerTest, StopAllStopsEveryRun) {
  engines.Answer("claude", {.lines = {{.out = claude::Text("working")}}, .hang = true});
  RecordingSink a, b;
  Spec other = spec;
  other.RunID = "run-2";
  std::thread first([&] { runner->Run(base::Context::Background(), spec, a); });
  std::thread second([&] { runner->Run(base::Context::Background(), other, b); });
  ASSERT_TRUE(engines.WaitForCalls("claude", 2));
  runner->StopAll();
  first.join();
  second.join();
  EXPECT_EQ(a.Final(), Done());
  EXPECT_EQ(b.Final(), Done());
  EXPECT_THAT(a.RunIDs(), ::testing::Each(std::string("run-1")));
  EXPECT_THAT(b.RunIDs(), ::testing::Each(std::string("run-2")));
}

// After the end of its turn the engine gets the grace, then the interrupt, then the kill.
TEST_F(RunnerTest, EndOfTurnThenAnEngineThatRunsOn) {
  for (bool ignoresInterrupt : {false, true}) {
    SCOPED_TRACE(ignoresInterrupt ? "ignores SIGINT" : "obeys SIGINT");
    testing::EngineHome h;
    h.engines().Answer("claude", {.ignore_sigint = ignoresInterrupt,
                                  .lines = {{.out = claude::kEnd}, {.out = claude::Text("after")}},
                                  .hang = true});
    auto r = h.MakeRunner();
    RecordingSink sink;
    r->Run(base::Context::Background(), spec, sink);
    EXPECT_EQ(AfterSession(sink),
              (std::vector<Report>{EventReport(Text("after")), EventReport(Done(true, kUsage))}));
    h.ExpectNothingLeft("claude");
  }
}

TEST_F(RunnerTest, AFailureLineAfterAStopKeepsTheRunDone) {
  engines.Answer("claude",
                 {.on_sigint = EngineSignalAnswer{.lines = {{.out = claude::kRateLimited},
                                                            {.out = claude::Failed("rate limit")}},
                                                  .exit_code = 1},
                  .lines = {{.out = claude::Text("working")}},
                  .hang = true});
  RecordingSink sink;
  sink.onEvent = [&](const Event& e) {
    if (e.Type == "text_delta") runner->Stop(spec.RunID);
  };
  runner->Run(base::Context::Background(), spec, sink);
  EXPECT_EQ(AfterSession(sink),
            (std::vector<Report>{EventReport(Text("working")), EventReport(Done())}));
}

// A failure the engine reports interrupts it at once, and an engine that ignores that is
// killed after the grace; the failure stays the final event.
TEST_F(RunnerTest, AFailureInterruptsThenKills) {
  engines.Answer("claude", {.ignore_sigint = true,
                            .lines = {{.out = claude::Failed("usage limit reached")},
                                      {.out = claude::Text("not delivered")}},
                            .hang = true});
  RecordingSink sink;
  runner->Run(base::Context::Background(), spec, sink);
  EXPECT_EQ(AfterSession(sink),
            std::vector<Report>{EventReport(Error("cli_rate_limited", "usage limit reached"))});
}

TEST_F(RunnerTest, TimeLimits) {
  struct Case {
    std::string name;
    EngineAnswer answer;
    base::Duration maxStall;
    base::Duration maxTurn;
  } cases[] = {
      {"silence", {.lines = {{.out = claude::Text("one")}}, .hang = true}, 500ms, 240s},
      {"silence of an engine that let go of its output and sleeps",
       {.ignore_sigint = true,
        .lines = {{.out = claude::Text("one"), .close_stdout = true}},
        .hang = true},
       500ms,
       240s},
      {"turn, while the engine still writes", {}, 30s, 1s},
  };
  // Lines every 50 ms for far longer than the turn may last.
  for (int i = 0; i < 400; ++i) {
    cases[2].answer.lines.push_back({.pause_ms = 50, .out = claude::Text("tick")});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EngineHome h;
    h.engines().Answer("claude", c.answer);
    auto r = h.MakeRunner();
    r->MaxStall = c.maxStall;
    r->MaxTurn = c.maxTurn;
    RecordingSink sink;
    r->Run(base::Context::Background(), spec, sink);
    EXPECT_EQ(sink.Final(), Error("timeout"));
    h.ExpectNothingLeft("claude");
  }
}

// Output closed is not the end of the watch: the end of the run's context still reaches an
// engine that let go of its output and runs on (the engine lets go of it with its line).
TEST_F(RunnerTest, TheContextReachesAnEngineThatLetGoOfItsOutput) {
  engines.Answer("claude",
                 {.lines = {{.out = claude::Text("bye"), .close_stdout = true}}, .hang = true});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  RecordingSink sink;
  sink.onEvent = [&](const Event& e) {
    if (e.Type == "text_delta") cancel();
  };
  runner->Run(ctx, spec, sink);
  EXPECT_EQ(AfterSession(sink),
            (std::vector<Report>{EventReport(Text("bye")), EventReport(Done())}));
}

TEST_F(RunnerTest, AViolationKillsAtOnceWithoutADetail) {
  runner->KillAfter = 120s;  // an interrupt first would hold the test for minutes
  engines.Answer("claude", {.ignore_sigint = true,
                            .lines = {{.out = claude::Text("before")},
                                      {.out = claude::kBash},
                                      {.out = claude::Text("after")},
                                      {.out = claude::kEnd}},
                            .hang = true});
  RecordingSink sink;
  auto start = std::chrono::steady_clock::now();
  runner->Run(base::Context::Background(), spec, sink);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(AfterSession(sink),
            (std::vector<Report>{EventReport(Text("before")), EventReport(Error("guard_failed"))}));
  EXPECT_THAT(home.logs().Lines(), ElementsAre("지킴이: 도구 Bash"));
}

TEST_F(RunnerTest, RunsThatNeverStart) {
  // An engine id that is no engine.
  RecordingSink unknown;
  Spec gemini = spec;
  gemini.Engine = "gemini";
  runner->Run(base::Context::Background(), gemini, unknown);
  EXPECT_EQ(unknown.Reports(), std::vector<Report>{EventReport(Error("internal"))});

  // The engine files cannot be written.
  testkit::WriteText(home.Sub("blocked"), "a file", 0600);
  auto blocked = home.MakeRunner();
  blocked->Paths = layout(home.Sub("blocked/engines"));
  RecordingSink noFolder;
  blocked->Run(base::Context::Background(), spec, noFolder);
  EXPECT_EQ(noFolder.Reports(), std::vector<Report>{EventReport(Error("internal"))});
  ASSERT_EQ(home.logs().Lines().size(), 1u);
  EXPECT_THAT(home.logs().Lines()[0], ::testing::StartsWith("앱 폴더: "));

  // The engine cannot be started.
  auto refusing = home.MakeRunner();
  refusing->Sys.Spawn = [](const Cmd& cmd) -> base::Result<std::shared_ptr<Proc>> {
    return base::Fail("fork/exec " + cmd.Path + ": permission denied");
  };
  RecordingSink notStarted;
  refusing->Run(base::Context::Background(), spec, notStarted);
  EXPECT_EQ(notStarted.Final(), Error("cli_missing"));
  EXPECT_EQ(home.logs().Lines().back(),
            "CLI 띄우기: fork/exec " + home.claude() + ": permission denied");

  // The engine cannot be entered in the list of children the next start would sweep: it never
  // runs, and the run fails as it does when the app folder cannot be written.
  {
    proc::Ledger::Use use(proc::Ledger::Open(home.Sub("gone/children.json")));
    RecordingSink unrecorded;
    home.MakeRunner()->Run(base::Context::Background(), spec, unrecorded);
    EXPECT_EQ(unrecorded.Final(), Error("internal"));
  }
  EXPECT_THAT(home.logs().Lines().back(),
              ::testing::StartsWith("CLI 띄우기: fork/exec " + home.claude() +
                                    ": the list of children cannot be written: "));
  EXPECT_THAT(engines.Calls("claude"), IsEmpty());
}

// Nothing an engine started in its process group outlives the run, also when it ignores the
// interrupt and holds the engine's output.
TEST_F(RunnerTest, AGrandchildInTheGroupIsGoneWhenRunReturns) {
  struct Case {
    std::string name;
    EngineAnswer answer;
    bool stop;
    Event want;
  } cases[] = {
      {"stopped",
       {.grandchild = "group", .lines = {{.out = claude::Text("go")}}, .hang = true},
       true,
       Done()},
      {"ended its turn and exited",
       {.grandchild = "group", .lines = {{.out = claude::Text("go")}, {.out = claude::kEnd}}},
       false,
       Done(true, kUsage)},
      {"exited without an end",
       {.grandchild = "group", .lines = {{.out = claude::Text("go")}}, .exit_code = 1},
       false,
       Error("internal")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EngineHome h;
    h.engines().Answer("claude", c.answer);
    auto r = h.MakeRunner();
    r->KillAfter = 120s;  // the run must not wait for its kill timer
    RecordingSink sink;
    sink.onEvent = [&](const Event& e) {
      if (c.stop && e.Type == "text_delta") r->Stop(spec.RunID);
    };
    auto start = std::chrono::steady_clock::now();
    r->Run(base::Context::Background(), spec, sink);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(sink.Final(), c.want);
    auto calls = h.engines().Calls("claude");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(h.engines().Grandchildren().size(), 1u);
    EXPECT_THAT(testing::LiveInGroup(calls[0].pgid), IsEmpty());
  }
}

// A grandchild in a session of its own is outside the engine's reach; holding the output it
// still does not hold up the run.
TEST_F(RunnerTest, AGrandchildInItsOwnSessionDoesNotHoldTheRun) {
  engines.Answer("claude", {.grandchild = "session", .lines = {{.out = claude::kEnd}}});
  RecordingSink sink;
  runner->Run(base::Context::Background(), spec, sink);
  EXPECT_EQ(sink.Final(), Done(true, kUsage));
  auto grandchildren = engines.Grandchildren();
  ASSERT_EQ(grandchildren.size(), 1u);
  ::kill(grandchildren[0], SIGKILL);
}

TEST_F(RunnerTest, LongLinesAndManyLinesArriveWholeAndInOrder) {
  // Each piece ends with a character the run token lacks, so none waits for the next.
  auto piece = [](int i) { return std::to_string(i) + ","; };
  EngineAnswer answer;
  answer.lines.push_back({.out = claude::Text("big"), .size = 3u << 20});
  for (int i = 0; i < 500; ++i) answer.lines.push_back({.out = claude::Text(piece(i))});
  answer.lines.push_back({.out = claude::kEnd});
  engines.Answer("claude", answer);
  RecordingSink sink;
  sink.onEvent = [](const Event&) {};
  runner->Run(base::Context::Background(), spec, sink);
  std::vector<Report> want = {EventReport(Text("big"))};
  for (int i = 0; i < 500; ++i) want.push_back(EventReport(Text(piece(i))));
  want.push_back(EventReport(Done(true, kUsage)));
  EXPECT_EQ(AfterSession(sink), want);
}

}  // namespace
}  // namespace pelmora::agent
