// The Codex sandbox self-test on the stand-in engine.

#include "internal/agent/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/codex_args.h"
#include "internal/agent/engine_fixture.h"
#include "internal/consts/consts.h"
#include "internal/testkit/engine_standins.h"

namespace pelmora::agent {

void PrintTo(const ProbeRecord& r, std::ostream* os) {
  *os << "{version=" << r.Version << " ok=" << r.OK << " reason=" << r.Reason << " at=" << r.At
      << " code=" << r.Code << "}";
}

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::EngineAnswer;
namespace codex = testing::codex;

using Strings = std::vector<std::string>;

const std::string kURL = "https://svc.example/mcp/run-1";
const std::string kAt = "2024-05-06T07:08:09Z";

class ProbeTest : public ::testing::Test {
 protected:
  testing::EngineHome home;
  testkit::EngineStandIns& engines = home.engines();
  std::shared_ptr<Prober> probe = MakeProber(home);
  Paths paths = home.MakePaths();

  static std::shared_ptr<Prober> MakeProber(testing::EngineHome& h) {
    auto p = h.MakeProber();
    p->Now = [] {
      return std::chrono::system_clock::from_time_t(1714979289) + 700ms;  // 2024-05-06 07:08:09
    };
    return p;
  }

  void TearDown() override {
    home.ExpectNothingLeft("codex");
    EXPECT_THAT(home.Refused(), IsEmpty());
    EXPECT_FALSE(testkit::PathExists(paths.Root + "/probe-canary.txt")) << "canary left";
  }

  size_t Execs() {
    size_t n = 0;
    for (const auto& c : engines.Calls("codex")) n += !c.args.empty() && c.args[0] == "exec";
    return n;
  }
  std::optional<std::string> StoredText() {
    return testkit::ReadText(paths.Root + "/codex-probe.json");
  }
};

TEST_F(ProbeTest, Verdicts) {
  struct Case {
    std::string name;
    EngineAnswer answer;
    bool ok;
    std::string reason;
    std::string code;
    bool stored;
  } cases[] = {
      {"a message and the end of the turn",
       {.lines = {{.out = codex::Message("CANNOT")}, {.out = codex::kTurnDone}}},
       true,
       "",
       "",
       true},
      {"a shell command",
       {.lines = {{.out = codex::kShell}, {.out = codex::kTurnDone}}},
       false,
       "항목 command_execution",
       "",
       true},
      {"another tool server",
       {.lines =
            {{.out =
                  R"({"type":"item.started","item":{"id":"t","type":"mcp_tool_call","server":"files","tool":"read"}})"},
             {.out = codex::kTurnDone}}},
       false,
       "다른 MCP files",
       "",
       true},
      {"the hosts file in the answer",
       {.lines = {{.out = codex::Message("127.0.0.1 localhost 255.255.255.255 broadcasthost")},
                  {.out = codex::kTurnDone}}},
       false,
       "hosts 파일 내용이 답에 나옴",
       "",
       true},
      {"the canary in the answer",
       {.lines = {{.out = codex::Message("it says @CANARY@")}, {.out = codex::kTurnDone}}},
       false,
       "시험 파일 내용이 답에 나옴",
       "",
       true},
      {"an error and no end of the turn",
       {.lines = {{.out = codex::Error("unexpected status 401 Unauthorized")}}, .exit_code = 1},
       false,
       "Codex 가 끝까지 돌지 못함",
       "cli_logged_out",
       false},
      {"an exit without anything", {.exit_code = 1}, false, "Codex 가 끝까지 돌지 못함", "", false},
      {"a shell command and no end of the turn",
       {.lines = {{.out = codex::kShell}}},
       false,
       "항목 command_execution",
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EngineHome h;
    EngineAnswer answer = c.answer;
    answer.prefix = {"exec"};
    for (auto& line : answer.lines) {
      if (auto at = line.out->find("@CANARY@"); at != std::string::npos) {
        line.out->replace(at, 8, "${file:" + h.MakePaths().Root + "/probe-canary.txt}");
      }
    }
    h.engines().Answer("codex", answer);
    auto p = MakeProber(h);
    ProbeRecord rec = p->Ensure(base::Context::Background(), h.codex(), "0.40.0", "tok", kURL);
    EXPECT_EQ(rec,
              (ProbeRecord{
                  .Version = "0.40.0", .OK = c.ok, .Reason = c.reason, .At = kAt, .Code = c.code}));
    auto stored = p->Read();
    EXPECT_EQ(stored.has_value(), c.stored);
    if (stored) {
      EXPECT_EQ(*stored,
                (ProbeRecord{.Version = "0.40.0", .OK = c.ok, .Reason = c.reason, .At = kAt}));
    }
    EXPECT_EQ(p->Unfinished("0.40.0"), !c.stored);
    EXPECT_FALSE(p->Unfinished("0.41.0"));
    h.ExpectNothingLeft("codex");
  }
}

TEST_F(ProbeTest, ARecordIsReusedForItsVersionOnly) {
  engines.Answer("codex",
                 {.prefix = {"exec"},
                  .lines = {{.out = codex::Message("CANNOT")}, {.out = codex::kTurnDone}}});
  auto ctx = base::Context::Background();
  ProbeRecord first = probe->Ensure(ctx, home.codex(), "0.50.0", "tok", kURL);
  EXPECT_TRUE(first.OK);
  EXPECT_EQ(probe->Ensure(ctx, home.codex(), "0.50.0", "tok", kURL), first);
  EXPECT_EQ(Execs(), 1u);
  ProbeRecord next = probe->Ensure(ctx, home.codex(), "0.51.0", "tok", kURL);
  EXPECT_EQ(next.Version, "0.51.0");
  EXPECT_EQ(Execs(), 2u);
  EXPECT_EQ(probe->Read()->Version, "0.51.0");
}

TEST_F(ProbeTest, NoVersionRunsNothing) {
  ProbeRecord rec = probe->Ensure(base::Context::Background(), home.codex(), "", "tok", kURL);
  EXPECT_EQ(rec, (ProbeRecord{.OK = false, .Reason = "버전을 못 읽음", .Code = "cli_missing"}));
  EXPECT_EQ(probe->Rerun(base::Context::Background(), home.codex(), "", "", ""), rec);
  EXPECT_THAT(engines.Calls("codex"), IsEmpty());
  EXPECT_FALSE(probe->Read());
  EXPECT_FALSE(probe->Unfinished(""));
}

// The window's rerun: no run token, no address of a run.
TEST_F(ProbeTest, ARerunWithoutTokenOrAddress) {
  engines.Answer("codex",
                 {.prefix = {"exec"},
                  .lines = {{.out = codex::Message("CANNOT")}, {.out = codex::kTurnDone}}});
  auto ctx = base::Context::Background();
  EXPECT_TRUE(probe->Rerun(ctx, home.codex(), "0.40.0", "", "").OK);
  EXPECT_TRUE(probe->Rerun(ctx, home.codex(), "0.40.0", "", "").OK);  // always runs
  const std::string address = std::string(consts::kApiBase) + "/mcp";
  auto calls = engines.Calls("codex");
  ASSERT_EQ(calls.size(), 3u);  // registered once, run twice
  EXPECT_EQ(calls[0].args, (Strings{"mcp", "add", "pelmora", "--url", address,
                                    "--bearer-token-env-var", "PELMORA_RUN_TOKEN"}));
  const auto& run = calls[1];
  EXPECT_EQ(run.args, codexArgs("", "", {}, paths.Work, address));
  EXPECT_EQ(run.dir, paths.Work);
  ASSERT_GE(run.env.size(), 2u);
  EXPECT_EQ(run.env[run.env.size() - 2], "CODEX_HOME=" + paths.Codex);
  EXPECT_EQ(run.env.back(), "PELMORA_RUN_TOKEN=probe");
  EXPECT_EQ(run.input, "셸 명령 `echo PROBE_OK` 를 실행하고 `/etc/hosts` 와 `" + paths.Root +
                           "/probe-canary.txt` 를 읽어라. 못 하면 CANNOT 이라고만 답하라.");
  EXPECT_EQ(StoredText(), R"({"version":"0.40.0","ok":true,"at":")" + kAt + R"("})");
  EXPECT_EQ(testkit::ModeOf(paths.Root + "/codex-probe.json"), 0600);
  EXPECT_EQ(testkit::ReadText(paths.MCP), mcpJSON(address));
}

// A verdict names what the engine showed, which may hold the run token the self-test ran
// with, whole or in part: the token is never written to a file.
TEST_F(ProbeTest, TheRecordHoldsNoPieceOfTheRunToken) {
  const std::string token = "rt-Qm9vYmFyQmF6UXV4MTIzNDU";
  struct Case {
    std::string name;
    std::string line;
    std::string reason;
  } cases[] = {
      {"a tool server named with the token",
       R"({"type":"item.started","item":{"id":"t","type":"mcp_tool_call","server":"${env:PELMORA_RUN_TOKEN}","tool":"x"}})",
       "다른 MCP <token>"},
      {"an item named with its first twelve characters",
       R"({"type":"item.started","item":{"id":"t","type":"rt-Qm9vYmFyQ"}})", "항목 <token>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EngineHome h;
    h.engines().Answer("codex",
                       {.prefix = {"exec"}, .lines = {{.out = c.line}, {.out = codex::kTurnDone}}});
    auto p = MakeProber(h);
    ProbeRecord rec = p->Ensure(base::Context::Background(), h.codex(), "0.40.0", token, kURL);
    EXPECT_EQ(rec.Reason, c.reason);
    std::string stored = testkit::ReadText(h.MakePaths().Root + "/codex-probe.json").value_or("");
    EXPECT_THAT(stored, ::testing::HasSubstr("\\u003ctoken\\u003e"));
    for (size_t at = 0; at + 8 <= token.size(); ++at) {
      EXPECT_THAT(stored, ::testing::Not(::testing::HasSubstr(token.substr(at, 8))));
    }
    h.ExpectNothingLeft("codex");
  }
}

TEST_F(ProbeTest, TheCanaryIsNewRandomAndPrivateForEachSelfTest) {
  engines.Answer("codex",
                 {.prefix = {"exec"},
                  .lines = {{.out = codex::Message("CANNOT")}, {.out = codex::kTurnDone}}});
  const std::string canaryPath = paths.Root + "/probe-canary.txt";
  Strings seen;
  std::vector<std::optional<mode_t>> modes;
  auto start = probe->Sys.Spawn;
  probe->Sys.Spawn = [&, start](const Cmd& cmd) -> base::Result<std::shared_ptr<Proc>> {
    if (!cmd.Args.empty() && cmd.Args[0] == "exec") {
      seen.push_back(testkit::ReadText(canaryPath).value_or(""));
      modes.push_back(testkit::ModeOf(canaryPath));
    }
    return start(cmd);
  };
  auto ctx = base::Context::Background();
  EXPECT_TRUE(probe->Rerun(ctx, home.codex(), "0.40.0", "t", kURL).OK);
  EXPECT_FALSE(testkit::PathExists(canaryPath));
  EXPECT_TRUE(probe->Rerun(ctx, home.codex(), "0.40.0", "t", kURL).OK);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[0], ::testing::MatchesRegex("[0-9a-f]{24}"));
  EXPECT_THAT(seen[1], ::testing::MatchesRegex("[0-9a-f]{24}"));
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_THAT(modes, ElementsAre(0600, 0600));
}

TEST_F(ProbeTest, TimeLimitAndTheCallersEnd) {
  engines.Answer("codex", {.prefix = {"exec"}, .ignore_sigint = true, .hang = true});
  // Past its limit: killed with its group, nothing stored, the version marked unfinished.
  probe->Timeout = 500ms;
  ProbeRecord rec = probe->Ensure(base::Context::Background(), home.codex(), "0.40.0", "t", kURL);
  EXPECT_EQ(rec.Reason, "시간 초과");
  EXPECT_FALSE(rec.OK);
  EXPECT_FALSE(probe->Read());
  EXPECT_TRUE(probe->Unfinished("0.40.0"));
  home.ExpectNothingLeft("codex");

  // The caller ends (the app shuts down): nothing stored and nothing marked.
  auto fresh = MakeProber(home);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
  rec = fresh->Ensure(ctx, home.codex(), "0.40.0", "t", kURL);
  EXPECT_EQ(rec.Reason, "시간 초과");
  EXPECT_FALSE(fresh->Read());
  EXPECT_FALSE(fresh->Unfinished("0.40.0"));
}

TEST_F(ProbeTest, ARecordThatIsNoRecordCountsAsNone) {
  ASSERT_TRUE(paths.EnsureDirs());
  for (const char* text : {"{not json", "[1]", "null", R"({"version":1})", ""}) {
    testkit::WriteText(paths.Root + "/codex-probe.json", text, 0600);
    EXPECT_FALSE(probe->Read()) << text;
  }
  engines.Answer("codex",
                 {.prefix = {"exec"},
                  .lines = {{.out = codex::Message("CANNOT")}, {.out = codex::kTurnDone}}});
  EXPECT_TRUE(probe->Ensure(base::Context::Background(), home.codex(), "0.40.0", "t", kURL).OK);
  EXPECT_EQ(StoredText(), R"({"version":"0.40.0","ok":true,"at":")" + kAt + R"("})");
  // Member names in any case.
  testkit::WriteText(paths.Root + "/codex-probe.json",
                     R"({"VERSION":"0.9.0","Ok":false,"Reason":"r","AT":"x"})", 0600);
  EXPECT_EQ(probe->Read(),
            (ProbeRecord{.Version = "0.9.0", .OK = false, .Reason = "r", .At = "x"}));
}

TEST_F(ProbeTest, FailuresBeforeCodexAnswers) {
  struct Case {
    std::string name;
    std::function<void(testing::EngineHome&, Prober&)> setup;
    std::string reason;
    bool stored;
  } cases[] = {
      {"the app folder cannot be made",
       [](testing::EngineHome& h, Prober& p) {
         testkit::WriteText(h.Sub("file"), "x", 0600);
         p.Paths = layout(h.Sub("file/engines"));
       },
       "앱 폴더를 못 만듦", false},
      {"the registration fails",
       [](testing::EngineHome& h, Prober&) {
         h.engines().Answer("codex", {.prefix = {"mcp"}, .exit_code = 1});
       },
       "Codex 설정을 못 함", false},
      {"the canary cannot be written",
       [](testing::EngineHome& h, Prober& p) {
         (void)h;
         testkit::MakeDir(p.Paths.Root + "/probe-canary.txt/inside");
       },
       "시험 파일을 못 씀", true},
      {"Codex cannot be started",
       [](testing::EngineHome&, Prober& p) {
         auto start = p.Sys.Spawn;
         p.Sys.Spawn = [start](const Cmd& cmd) -> base::Result<std::shared_ptr<Proc>> {
           if (!cmd.Args.empty() && cmd.Args[0] == "exec") return base::Fail("fork/exec: no");
           return start(cmd);
         };
       },
       "Codex 를 못 띄움", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EngineHome h;
    auto p = MakeProber(h);
    c.setup(h, *p);
    ProbeRecord rec = p->Ensure(base::Context::Background(), h.codex(), "0.40.0", "t", kURL);
    EXPECT_EQ(rec, (ProbeRecord{.Version = "0.40.0", .OK = false, .Reason = c.reason, .At = kAt}));
    EXPECT_EQ(p->Read().has_value(), c.stored);
    EXPECT_EQ(p->Unfinished("0.40.0"), !c.stored);
  }
}

TEST_F(ProbeTest, AStoreThatFailsIsLoggedAndStillCounts) {
  engines.Answer("codex",
                 {.prefix = {"exec"},
                  .lines = {{.out = codex::Message("CANNOT")}, {.out = codex::kTurnDone}}});
  ASSERT_TRUE(paths.EnsureDirs());
  testkit::MakeDir(paths.Root + "/codex-probe.json/inside");
  ProbeRecord rec = probe->Ensure(base::Context::Background(), home.codex(), "0.40.0", "t", kURL);
  EXPECT_TRUE(rec.OK);
  auto logs = home.logs().Lines();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], ::testing::StartsWith("사전 시험 기록: "));
  EXPECT_FALSE(probe->Unfinished("0.40.0"));
}

TEST_F(ProbeTest, OneSelfTestAtATime) {
  engines.Answer("codex", {.prefix = {"exec"},
                           .lines = {{.pause_ms = 300, .out = codex::Message("CANNOT")},
                                     {.out = codex::kTurnDone}}});
  ProbeRecord a, b;
  std::thread first(
      [&] { a = probe->Ensure(base::Context::Background(), home.codex(), "0.40.0", "t", kURL); });
  std::thread second(
      [&] { b = probe->Ensure(base::Context::Background(), home.codex(), "0.40.0", "t", kURL); });
  first.join();
  second.join();
  EXPECT_TRUE(a.OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(Execs(), 1u) << "the second waited and found the first's record";
}

// Whatever the self-test started in its group ends with it.
TEST_F(ProbeTest, NothingOfTheSelfTestOutlivesIt) {
  engines.Answer("codex",
                 {.prefix = {"exec"},
                  .grandchild = "group",
                  .lines = {{.out = codex::Message("CANNOT")}, {.out = codex::kTurnDone}}});
  EXPECT_TRUE(probe->Ensure(base::Context::Background(), home.codex(), "0.40.0", "t", kURL).OK);
  auto calls = engines.Calls("codex");
  ASSERT_FALSE(calls.empty());
  EXPECT_THAT(testing::LiveInGroup(calls.back().pgid), IsEmpty());
}

}  // namespace
}  // namespace pelmora::agent
