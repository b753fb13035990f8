// Codex runs on the stand-in engine: the preparation before the turn, its outcomes and stops,
// the command line, the retry and the image files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/agent/codex_args.h"
#include "internal/agent/engine_fixture.h"
#include "internal/agent/images.h"
#include "internal/agent/probe.h"
#include "internal/agent/runner.h"
#include "internal/testkit/engine_standins.h"
#include "internal/testkit/env.h"

namespace pelmora::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::EventReport;
using ::testing::IsEmpty;
using testing::RecordingSink;
using testing::Report;
using testing::SessionReport;
using testkit::EngineAnswer;
using testkit::EngineCall;
namespace codex = testing::codex;

using Strings = std::vector<std::string>;

const Event kCodexDone{.Type = "done", .Finished = true};

Event CodexError(std::string code, std::string detail = "") {
  return Event{.Type = "error", .Code = std::move(code), .Detail = std::move(detail)};
}

// What each call was, in a word or two: "--version", "mcp add", "login status", "exec --json",
// "exec resume".
Strings Shapes(const std::vector<EngineCall>& calls) {
  Strings out;
  for (const auto& c : calls) {
    std::string s = c.args.empty() ? "" : c.args[0];
    if (c.args.size() > 1) s += " " + c.args[1];
    out.push_back(s);
  }
  return out;
}

// An agent message whose text is an engine-side value.
std::string MessageOf(std::string_view value) {
  return R"({"type":"item.completed","item":{"id":"m1","type":"agent_message","text":${json:)" +
         std::string(value) + "}}}";
}

const EngineAnswer kProbePasses{
    .prefix = {"exec"},
    .times = 1,
    .lines = {{.out = codex::Message("CANNOT")}, {.out = codex::kTurnDone}}};
const EngineAnswer kTurn{
    .prefix = {"exec"},
    .lines = {
        {.out = codex::Thread("th-1")}, {.out = codex::Message("hi")}, {.out = codex::kTurnDone}}};

class CodexRunTest : public ::testing::Test {
 protected:
  testing::EngineHome home;
  testkit::EngineStandIns& engines = home.engines();
  std::unique_ptr<Runner> runner = home.MakeRunner();
  Paths paths = home.MakePaths();
  Spec spec = testing::MakeSpec("codex");

  void TearDown() override {
    home.ExpectNothingLeft("codex");
    EXPECT_THAT(home.Refused(), IsEmpty());
  }

  // A passed self-test of the stand-in's version, so runs go straight to their turn.
  void StorePassedProbe(const std::string& version = "0.40.0") {
    ASSERT_TRUE(paths.EnsureDirs());
    testkit::WriteText(paths.Root + "/codex-probe.json",
                       R"({"version":")" + version + R"(","ok":true,"at":"2024-01-01T00:00:00Z"})",
                       0600);
  }

  std::vector<EngineCall> Calls() { return engines.Calls("codex"); }
};

TEST_F(CodexRunTest, APreparedTurnAndTheRunsAfterIt) {
  engines.Answer("codex", kProbePasses);
  engines.Answer("codex", kTurn);
  spec.Model = "gpt-5";
  RecordingSink sink;
  runner->Run(base::Context::Background(), spec, sink);
  EXPECT_EQ(sink.Reports(),
            (std::vector<Report>{SessionReport("th-1"),
                                 EventReport(Event{.Type = "text_delta", .Text = "hi"}),
                                 EventReport(kCodexDone)}));

  auto calls = Calls();
  ASSERT_EQ(Shapes(calls),
            (Strings{"--version", "mcp add", "login status", "exec --json", "exec --json"}));
  const std::string home_env = "CODEX_HOME=" + paths.Codex;
  EXPECT_EQ(calls[0].dir, home.Sub("home"));
  EXPECT_EQ(calls[1].args, (Strings{"mcp", "add", "pelmora", "--url", spec.McpURL,
                                    "--bearer-token-env-var", "PELMORA_RUN_TOKEN"}));
  for (int i : {0, 1, 2}) {
    EXPECT_EQ(calls[i].env.back(), home_env) << i;
    EXPECT_FALSE(calls[i].Getenv("PELMORA_RUN_TOKEN")) << i;
  }
  EXPECT_EQ(calls[1].dir, paths.Work);
  EXPECT_EQ(calls[2].dir, paths.Work);
  // The self-test runs as a turn would, with the run's token and address.
  EXPECT_EQ(calls[3].args, codexArgs("", "", {}, paths.Work, spec.McpURL));
  EXPECT_EQ(calls[3].env.back(), "PELMORA_RUN_TOKEN=" + spec.RunToken);
  // The turn.
  const EngineCall& turn = calls[4];
  EXPECT_EQ(turn.args, codexArgs("", "gpt-5", {}, paths.Work, spec.McpURL));
  EXPECT_EQ(turn.env[turn.env.size() - 2], home_env);
  EXPECT_EQ(turn.env.back(), "PELMORA_RUN_TOKEN=" + spec.RunToken);
  EXPECT_EQ(turn.dir, paths.Work);
  EXPECT_EQ(turn.input, "hello");

  const std::string marker = paths.Codex + "/.pelmora-mcp-url";
  EXPECT_EQ(testkit::ReadText(marker), spec.McpURL + "\n");
  EXPECT_EQ(testkit::ModeOf(marker), 0600);
  auto record = runner->Probe->Read();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Version, "0.40.0");
  EXPECT_TRUE(record->OK);

  // The same address and version: no registration, no login status, no self-test.
  RecordingSink again;
  runner->Run(base::Context::Background(), spec, again);
  EXPECT_EQ(again.Final(), kCodexDone);
  auto shapes = Shapes(Calls());
  ASSERT_EQ(shapes.size(), 7u);
  EXPECT_THAT(Strings(shapes.begin() + 5, shapes.end()), ElementsAre("--version", "exec --json"));

  // Another address: registered once more.
  spec.McpURL = "https://svc.example/mcp/other";
  RecordingSink other;
  runner->Run(base::Context::Background(), spec, other);
  EXPECT_EQ(other.Final(), kCodexDone);
  shapes = Shapes(Calls());
  ASSERT_EQ(shapes.size(), 10u);
  EXPECT_THAT(Strings(shapes.begin() + 7, shapes.end()),
              ElementsAre("--version", "mcp add", "exec --json"));
  EXPECT_EQ(testkit::ReadText(marker), spec.McpURL + "\n");
}

TEST_F(CodexRunTest, PreparationOutcomes) {
  struct Case {
    std::string name;
    std::vector<EngineAnswer> answers;
    std::string storedVersion;  // a passed self-test of this version; "failed" for a failed one
    Event want;
    Strings shapes;
    Strings logs;
  } cases[] = {
      {"no version in the output",
       {{.args = Strings{"--version"}, .lines = {{.out = "codex-cli unknown"}}}},
       "",
       CodexError("cli_missing"),
       {"--version"}},
      {"the version command fails",
       {{.args = Strings{"--version"}, .lines = {{.out = "codex-cli 0.40.0"}}, .exit_code = 1}},
       "",
       CodexError("cli_missing"),
       {"--version"}},
      {"the registration fails",
       {{.prefix = {"mcp", "add"}, .exit_code = 1}},
       "",
       CodexError("internal"),
       {"--version", "mcp add"},
       {"codex mcp add: codex mcp add 실패"}},
      {"not logged in",
       {{.args = Strings{"login", "status"}, .exit_code = 1}},
       "",
       CodexError("cli_logged_out"),
       {"--version", "mcp add", "login status"}},
      {"a stored failed self-test of this version skips the login status",
       {},
       "failed",
       CodexError("probe_failed"),
       {"--version", "mcp add"}},
      {"a self-test that ends without its turn",
       {{.prefix = {"exec"}, .lines = {{.out = codex::Error("401 Unauthorized")}}, .exit_code = 1}},
       "",
       CodexError("cli_logged_out"),
       {"--version", "mcp add", "login status", "exec --json"}},
      {"a stored self-test of another version",
       {kProbePasses, kTurn},
       "0.39.0",
       kCodexDone,
       {"--version", "mcp add", "login status", "exec --json", "exec --json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EngineHome h;
    for (const auto& a : c.answers) h.engines().Answer("codex", a);
    Paths p = h.MakePaths();
    if (!c.storedVersion.empty()) {
      ASSERT_TRUE(p.EnsureDirs());
      testkit::WriteText(
          p.Root + "/codex-probe.json",
          c.storedVersion == "failed"
              ? R"({"version":"0.40.0","ok":false,"reason":"x","at":"2024-01-01T00:00:00Z"})"
              : R"({"version":")" + c.storedVersion + R"(","ok":true,"at":"2024-01-01T00:00:00Z"})",
          0600);
    }
    auto r = h.MakeRunner();
    RecordingSink sink;
    r->Run(base::Context::Background(), spec, sink);
    EXPECT_EQ(sink.Final(), c.want);
    EXPECT_EQ(Shapes(h.engines().Calls("codex")), c.shapes);
    EXPECT_EQ(h.logs().Lines(), c.logs);
    h.ExpectNothingLeft("codex");
  }
}

// A stop at any step of the preparation cuts the step short and ends the run done; the end of
// the run's own context is no stop: the run ends with that step's outcome.
TEST_F(CodexRunTest, StopsAndTheEndOfTheContextDuringThePreparation) {
  struct Step {
    std::string name;
    EngineAnswer hang;
    size_t calls;        // the hanging call is this one
    Event afterContext;  // the outcome when the context ends instead
  } steps[] = {
      {"version", {.args = Strings{"--version"}, .hang = true}, 1, CodexError("cli_missing")},
      {"registration", {.prefix = {"mcp", "add"}, .hang = true}, 2, CodexError("internal")},
      {"login status",
       {.args = Strings{"login", "status"}, .hang = true},
       3,
       CodexError("cli_logged_out")},
      {"self-test", {.prefix = {"exec"}, .hang = true}, 4, CodexError("probe_failed")},
  };
  for (const auto& step : steps) {
    for (bool stop : {true, false}) {
      SCOPED_TRACE(step.name + (stop ? ": stop" : ": context"));
      testing::EngineHome h;
      h.engines().Answer("codex", step.hang);
      auto r = h.MakeRunner();
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      RecordingSink sink;
      std::thread run([&] { r->Run(ctx, spec, sink); });
      ASSERT_TRUE(h.engines().WaitForCalls("codex", step.calls));
      if (stop) {
        r->Stop(spec.RunID);
      } else {
        cancel();
      }
      run.join();
      EXPECT_EQ(sink.Reports(),
                std::vector<Report>{EventReport(stop ? Event{.Type = "done"} : step.afterContext)});
      EXPECT_EQ(h.engines().Calls("codex").size(), step.calls) << "nothing started after it";
      // A self-test cut short by the run's end says nothing about the version.
      EXPECT_FALSE(r->Probe->Read());
      EXPECT_FALSE(r->Probe->Unfinished("0.40.0"));
      h.ExpectNothingLeft("codex");
    }
  }
}

TEST_F(CodexRunTest, AResumedSessionThatIsGoneIsTriedOnceMoreWithoutIt) {
  for (bool secondFails : {false, true}) {
    SCOPED_TRACE(secondFails ? "the second attempt fails too" : "the second attempt works");
    testing::EngineHome h;
    Paths p = h.MakePaths();
    ASSERT_TRUE(p.EnsureDirs());
    testkit::WriteText(p.Root + "/codex-probe.json",
                       R"({"version":"0.40.0","ok":true,"at":"2024-01-01T00:00:00Z"})", 0600);
    EngineAnswer gone{.prefix = {"exec"},
                      .lines = {{.err = "Error: thread/resume: no rollout found for thread id x"}},
                      .exit_code = 1};
    gone.times = secondFails ? 0 : 1;
    h.engines().Answer("codex", gone);
    h.engines().Answer("codex", kTurn);
    auto r = h.MakeRunner();
    Spec resumed = spec;
    resumed.SessionRef = "sess-old";
    RecordingSink sink;
    r->Run(base::Context::Background(), resumed, sink);
    auto calls = h.engines().Calls("codex");
    ASSERT_EQ(Shapes(calls), (Strings{"--version", "mcp add", "exec resume", "exec --json"}));
    EXPECT_EQ(calls[2].args, codexArgs("sess-old", "", {}, p.Work, spec.McpURL));
    EXPECT_EQ(calls[3].args, codexArgs("", "", {}, p.Work, spec.McpURL));
    if (secondFails) {
      EXPECT_EQ(sink.Reports(), std::vector<Report>{EventReport(CodexError("internal"))});
    } else {
      EXPECT_EQ(sink.Reports(),
                (std::vector<Report>{SessionReport("th-1"),
                                     EventReport(Event{.Type = "text_delta", .Text = "hi"}),
                                     EventReport(kCodexDone)}));
    }
  }
}

TEST_F(CodexRunTest, AFailureNamedOnlyOnTheStandardError) {
  StorePassedProbe();
  engines.Answer("codex",
                 {.prefix = {"exec"},
                  .lines = {{.err = "warning: something"},
                            {.err = "ERROR: 429 Too Many Requests ${env:PELMORA_RUN_TOKEN}"}},
                  .exit_code = 1});
  RecordingSink sink;
  runner->Run(base::Context::Background(), spec, sink);
  EXPECT_EQ(sink.Reports(), std::vector<Report>{EventReport(CodexError(
                                "cli_rate_limited", "ERROR: 429 Too Many Requests <token>"))});
}

// The standard error is kept as its last 4,096 bytes; a line longer than that, cut inside the
// token, leaves none of the token in the failure's detail.
TEST_F(CodexRunTest, AStandardErrorTailCutInsideTheToken) {
  StorePassedProbe();
  ASSERT_EQ(spec.RunToken.size(), 15u);
  // The token, then the rest of one line: 5 bytes of the token fall before the tail.
  const std::string rest = std::string(4068, 'a') + " 401 Unauthorized";
  engines.Answer(
      "codex",
      {.prefix = {"exec"}, .lines = {{.err = "${env:PELMORA_RUN_TOKEN}" + rest}}, .exit_code = 1});
  RecordingSink sink;
  runner->Run(base::Context::Background(), spec, sink);
  EXPECT_EQ(sink.Reports(), std::vector<Report>{EventReport(CodexError(
                                "cli_logged_out", "<token>" + std::string(193, 'a') + "…"))});
}

TEST_F(CodexRunTest, ImageFilesLiveOnlyWhileTheRunLasts) {
  testkit::MakeDir(home.Sub("tmp"));
  testkit::ScopedEnv tmpdir("TMPDIR", home.Sub("tmp"));
  StorePassedProbe();
  engines.Answer("codex", {.prefix = {"exec"},
                           .lines = {{.out = MessageOf("${file:${after:--image}}")},
                                     {.out = codex::kTurnDone}}});
  spec.Images = {
      Image{
          .ID = "img-1", .Name = "a.png", .Type = "image/png", .Mime = "image/png", .Data = "PNG1"},
      Image{.ID = "img-2",
            .Name = "b.jpg",
            .Type = "image/jpeg",
            .Mime = "image/jpeg",
            .Data = "J2"}};
  RecordingSink sink;
  runner->Run(base::Context::Background(), spec, sink);
  EXPECT_EQ(sink.Reports(),
            (std::vector<Report>{EventReport(Event{.Type = "text_delta", .Text = "PNG1"}),
                                 EventReport(kCodexDone)}));
  auto calls = Calls();
  ASSERT_EQ(Shapes(calls), (Strings{"--version", "mcp add", "exec --json"}));
  const EngineCall& turn = calls[2];
  EXPECT_EQ(turn.input, codexPrompt(spec.Text, spec.Images));
  Strings images;
  for (const auto& a : turn.args) {
    if (a.starts_with("--image=")) images.push_back(a.substr(8));
  }
  ASSERT_EQ(images.size(), 2u);
  EXPECT_THAT(images[0], ::testing::MatchesRegex(home.Sub("tmp") + "/pelmora-img-.*/img-1\\.png"));
  const Strings imageArgs = {"--image=" + images[0], "--image=" + images[1]};
  EXPECT_EQ(turn.args, codexArgs("", "", imageArgs, paths.Work, spec.McpURL));
  EXPECT_THAT(testkit::ListDir(home.Sub("tmp")), IsEmpty()) << "the image folder is gone";
}

TEST_F(CodexRunTest, ImageFilesThatCannotBeWrittenStartNoTurn) {
  testkit::ScopedEnv tmpdir("TMPDIR", home.Sub("no-such-folder"));
  StorePassedProbe();
  spec.Images = {Image{.ID = "img-1", .Name = "a.png", .Mime = "image/png", .Data = "PNG1"}};
  RecordingSink sink;
  runner->Run(base::Context::Background(), spec, sink);
  EXPECT_EQ(sink.Reports(), std::vector<Report>{EventReport(CodexError("internal"))});
  EXPECT_EQ(Shapes(Calls()), (Strings{"--version", "mcp add"}));
  auto logs = home.logs().Lines();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], ::testing::StartsWith("사진 임시 파일: "));
}

}  // namespace
}  // namespace pelmora::agent
