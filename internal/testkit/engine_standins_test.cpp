// The stand-in engines, run as the engine layer runs them: through their links, by the process
// layer.

#include "internal/testkit/engine_standins.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/queue.h"
#include "internal/base/thread.h"
#include "internal/proc/proc.h"
#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::testkit {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

proc::RunResult run(const proc::Spec& spec, proc::RunOptions opts = {}) {
  if (opts.timeout == base::Duration{}) opts.timeout = 60s;
  auto r = proc::Run(spec, opts);
  if (!r) throw std::runtime_error(r.error().Text());
  return *r;
}

std::unique_ptr<proc::Child> start(const proc::Spec& spec) {
  auto c = proc::Child::Start(spec);
  if (!c) throw std::runtime_error(c.error().Text());
  return *std::move(c);
}

// Whether the process still runs: exists and is not a zombie waiting for a parent to reap it.
bool running(pid_t pid) {
  auto stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close == std::string::npos || stat->substr(close + 2, 1) != "Z";
}

// Whether the process ignores the signal (its SigIgn mask in /proc).
bool ignores(pid_t pid, int sig) {
  auto status = ReadText("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  for (const auto& line : Lines(*status)) {
    if (line.starts_with("SigIgn:")) {
      unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      return (mask >> (sig - 1)) & 1;
    }
  }
  return false;
}

// Reads a child's standard output line by line on a thread of its own, so a test can talk to
// it: write a line, then wait for the answer.
class LineReader {
 public:
  explicit LineReader(proc::Child& child) : lines_(1024) {
    thread_ = base::StartThread([this, &child] {
      end_ = child.ReadLines(base::Context::Background(), 0,
                             [this](std::string_view line) { lines_.TryPush(std::string(line)); });
      lines_.Close();
    });
  }
  ~LineReader() {
    if (thread_.joinable()) thread_.join();
  }

  std::optional<std::string> Next() { return lines_.PopFor(30s); }
  proc::ReadEnd Join() {
    thread_.join();
    thread_ = {};
    return end_;
  }

 private:
  base::Queue<std::string> lines_;
  proc::ReadEnd end_ = proc::ReadEnd::kError;
  std::thread thread_;
};

class EngineStandInTest : public ::testing::Test {
 protected:
  TempDir tmp;
  EngineStandIns standins{tmp.Sub("standins")};
  std::string claude = InstallEngine(tmp.Sub("bin"), "claude");
  std::string codex = InstallEngine(tmp.Sub("bin"), "codex");
};

TEST_F(EngineStandInTest, RecordsArgumentsEnvironmentFolderInputAndIds) {
  // Linked, not copied: an engine finder must answer the link's own path.
  EXPECT_EQ(std::filesystem::read_symlink(claude), EngineProgram());
  MakeDir(tmp.Sub("work"));
  const Strings args = {"-p", "", "two words", "quote \" and \\", "line\nbreak", "탭\t<&>"};
  const Strings env = {"Z_FIRST=1", "A_SECOND=2",         "PELMORA_STANDIN_DIR=" + standins.dir(),
                       "EMPTY=",    "HOME=" + tmp.path(), "Z_FIRST=again"};
  const std::string input = "prompt \"one\"\n둘\n\x01 no final line feed";
  auto r = run({.path = claude,
                .args = args,
                .env = env,
                .dir = tmp.Sub("work"),
                .group = proc::Group::kOwnSession,
                .input = proc::Input::kText,
                .input_text = input});
  EXPECT_TRUE(r.status.Success()) << r.err;
  EXPECT_EQ(r.out, "");

  // Another group in our session, and a call that reads no input.
  standins.Answer("codex", {.input = std::string(kInputNone)});
  r = run({.path = codex,
           .args = {"login", "status"},
           .group = proc::Group::kOwnGroup,
           .input = proc::Input::kText,
           .input_text = "never read"});
  EXPECT_TRUE(r.status.Success()) << r.err;

  auto calls = standins.Calls("claude");
  ASSERT_EQ(calls.size(), 1u);
  const EngineCall& c = calls[0];
  EXPECT_EQ(c.tool, "claude");
  EXPECT_EQ(c.args, args);
  EXPECT_EQ(c.env, env);
  EXPECT_EQ(c.Getenv("Z_FIRST"), "again");
  EXPECT_EQ(c.Getenv("EMPTY"), "");
  EXPECT_EQ(c.Getenv("Z_"), std::nullopt);
  EXPECT_EQ(c.dir, std::filesystem::canonical(tmp.Sub("work")).string());
  EXPECT_EQ(c.input, input);
  EXPECT_TRUE(c.input_closed);
  EXPECT_GT(c.pid, 1);
  EXPECT_EQ(c.pgid, c.pid);
  EXPECT_EQ(c.sid, c.pid);

  calls = standins.Calls("codex");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (Strings{"login", "status"}));
  EXPECT_EQ(calls[0].pgid, calls[0].pid);
  EXPECT_EQ(calls[0].sid, ::getsid(0));
  EXPECT_EQ(calls[0].dir, std::filesystem::current_path().string());
  EXPECT_EQ(calls[0].input, "");
  EXPECT_EQ(calls[0].input_file, "");
  EXPECT_FALSE(calls[0].input_closed);
}

TEST_F(EngineStandInTest, FindsItsFolderUnderHomeWithoutTheVariable) {
  ScopedEnv unset("PELMORA_STANDIN_DIR", std::nullopt);
  EngineStandIns home(tmp.Sub("home/.standins"), /*export_env=*/false);
  home.Answer("claude", {.lines = {{.out = "from home"}}});
  auto r =
      run({.path = claude, .args = {"auth", "status"}, .env = Strings{"HOME=" + tmp.Sub("home")}});
  EXPECT_EQ(r.out, "from home\n");
  ASSERT_EQ(home.Calls("claude").size(), 1u);
  EXPECT_EQ(home.Calls("claude")[0].args, (Strings{"auth", "status"}));
}

TEST_F(EngineStandInTest, WritesScriptedLinesAfterTheirPausesWithRunTimeValues) {
  WriteText(tmp.Sub("engines/mcp.json"), R"({"mcpServers":{"pelmora":{"type":"http"}}})");
  standins.Answer(
      "claude",
      {.prefix = {"-p"},
       .lines = {
           {.out = R"({"type":"system","subtype":"init","session_id":"${after:--session-id}"})"},
           {.pause_ms = 300, .err = "token ${env:PELMORA_RUN_TOKEN} in ${arg:-1}"},
           {.pause_ms = 200,
            .out = R"({"type":"result","mcp":${json:${file:${after:--mcp-config}}},)"
                   R"("prompt":${json:${stdin}}})"},
       }});
  auto begun = std::chrono::steady_clock::now();
  auto r = run({.path = claude,
                .args = {"-p", "--session-id", "0b5d6f1e-1c2d-4e3f-8a9b-0c1d2e3f4a5b",
                         "--mcp-config", tmp.Sub("engines/mcp.json"), "--model", "opus"},
                .env = Strings{"PELMORA_STANDIN_DIR=" + standins.dir(), "PELMORA_RUN_TOKEN=tok-42"},
                .input = proc::Input::kText,
                .input_text = "hello \"engine\""});
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_TRUE(r.status.Success()) << r.err;
  EXPECT_EQ(r.out,
            "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":"
            "\"0b5d6f1e-1c2d-4e3f-8a9b-0c1d2e3f4a5b\"}\n"
            R"({"type":"result","mcp":"{\"mcpServers\":{\"pelmora\":{\"type\":\"http\"}}}",)"
            R"("prompt":"hello \"engine\""})"
            "\n");
  EXPECT_EQ(r.err, "token tok-42 in opus\n");
  EXPECT_GE(took, 500ms) << "both pauses are waited";
}

TEST_F(EngineStandInTest, EndsWithTheScriptedExitCodeOrSignal) {
  const struct {
    EngineAnswer rule;
    bool exited;
    int code;
    int signal;
  } cases[] = {
      {{.exit_code = 0}, true, 0, 0},
      {{.exit_code = 3}, true, 3, 0},
      {{.exit_code = 255}, true, 255, 0},
      {{.signal = SIGKILL}, false, -1, SIGKILL},
      {{.signal = SIGTERM, .exit_code = 1}, false, -1, SIGTERM},
      {{.signal = SIGSEGV}, false, -1, SIGSEGV},
      {{.ignore_sigterm = true, .signal = SIGTERM}, false, -1, SIGTERM},
  };
  for (const auto& c : cases) {
    EngineStandIns fresh(tmp.Sub("case-" + std::to_string(&c - cases)), false);
    fresh.Answer("codex", c.rule);
    auto r = run(
        {.path = codex, .args = {"update"}, .env = Strings{"PELMORA_STANDIN_DIR=" + fresh.dir()}});
    EXPECT_EQ(r.status.exited, c.exited) << r.status.Text();
    EXPECT_EQ(r.status.code, c.code) << r.status.Text();
    EXPECT_EQ(r.status.signal, c.signal) << r.status.Text();
    EXPECT_FALSE(r.status.core_dumped);
    EXPECT_EQ(ListDir(fresh.dir()),
              (Strings{"calls.jsonl", "codex.answers.jsonl", "codex.answers.used", "stdin"}))
        << "no core file";
  }
}

TEST_F(EngineStandInTest, HangsUntilStoppedAfterRecordingTheCall) {
  standins.Answer("claude", {.lines = {{.out = "started"}}, .hang = true});
  auto child = start({.path = claude, .args = {"auth", "login"}, .group = proc::Group::kOwnGroup});
  ASSERT_TRUE(standins.WaitForCalls("claude", 1));
  std::string out;
  ASSERT_EQ(child->ReadStdoutUpTo({}, 8, [&](std::string_view s) { out += s; }),
            proc::ReadEnd::kLimit);
  EXPECT_FALSE(child->WaitFor(200ms).has_value());
  EXPECT_EQ(child->Stop(SIGTERM, 5s).signal, SIGTERM);
  child->ReadStdout({}, [&](std::string_view s) { out += s; });
  EXPECT_EQ(out, "started\n");
}

TEST_F(EngineStandInTest, IgnoresTheSignalsItIsToldTo) {
  const struct {
    EngineAnswer rule;
    int sent;
    int endedBy;
  } cases[] = {
      {{.ignore_sigint = true, .hang = true}, SIGINT, SIGKILL},
      {{.ignore_sigint = true, .hang = true}, SIGTERM, SIGTERM},
      {{.ignore_sigterm = true, .hang = true}, SIGTERM, SIGKILL},
      {{.ignore_sigterm = true, .hang = true}, SIGINT, SIGINT},
      {{.ignore_sigint = true, .ignore_sigterm = true, .hang = true}, SIGTERM, SIGKILL},
  };
  for (const auto& c : cases) {
    EngineStandIns fresh(tmp.Sub("case-" + std::to_string(&c - cases)), false);
    fresh.Answer("claude", c.rule);
    auto child = start({.path = claude,
                        .args = {"-p"},
                        .env = Strings{"PELMORA_STANDIN_DIR=" + fresh.dir()},
                        .group = proc::Group::kOwnGroup});
    // The call is recorded once its signals are set up.
    ASSERT_TRUE(fresh.WaitForCalls("claude", 1));
    auto status = child->Stop(c.sent, 300ms);
    EXPECT_EQ(status.signal, c.endedBy) << "sent " << c.sent << ": " << status.Text();
  }
}

TEST_F(EngineStandInTest, AnswersSigintWithLinesAndAnExitEvenDuringAPause) {
  standins.Answer(
      "claude", {.on_sigint = EngineSignalAnswer{.lines = {{.out = "interrupted"}, {.err = "bye"}},
                                                 .exit_code = 130},
                 .lines = {{.out = "working"}, {.pause_ms = 600000, .out = "never"}}});
  auto child = start({.path = claude, .args = {"-p", "x"}, .group = proc::Group::kOwnGroup});
  // The interrupt goes in during the pause, so only once the first line is out: the call is
  // recorded before any line is written.
  std::string out;
  ASSERT_EQ(child->ReadStdoutUpTo({}, 8, [&](std::string_view s) { out += s; }),
            proc::ReadEnd::kLimit);
  ASSERT_EQ(out, "working\n");
  auto status = child->Stop(SIGINT, 30s);
  EXPECT_TRUE(status.exited) << status.Text();
  EXPECT_EQ(status.code, 130);
  std::string err;
  child->ReadStdout({}, [&](std::string_view s) { out += s; });
  child->ReadStderr({}, [&](std::string_view s) { err += s; });
  EXPECT_EQ(out, "working\ninterrupted\n");
  EXPECT_EQ(err, "bye\n");
}

// A line that waits for a file comes once the file is there; until then the stand-in answers
// SIGINT as during a pause.
TEST_F(EngineStandInTest, ALineWaitsForItsFile) {
  standins.Answer("claude", {.on_sigint = EngineSignalAnswer{.lines = {{.out = "interrupted"}}},
                             .lines = {{.out = "first"}, {.wait_file = "go", .out = "second"}}});
  auto waiting = start({.path = claude, .args = {"-p", "x"}, .group = proc::Group::kOwnGroup});
  std::string out;
  ASSERT_EQ(waiting->ReadStdoutUpTo({}, 6, [&](std::string_view s) { out += s; }),
            proc::ReadEnd::kLimit);
  EXPECT_EQ(waiting->Stop(SIGINT, 30s).code, 130);
  waiting->ReadStdout({}, [&](std::string_view s) { out += s; });
  EXPECT_EQ(out, "first\ninterrupted\n");

  auto going = start({.path = claude, .args = {"-p", "x"}, .group = proc::Group::kOwnGroup});
  out.clear();
  ASSERT_EQ(going->ReadStdoutUpTo({}, 6, [&](std::string_view s) { out += s; }),
            proc::ReadEnd::kLimit);
  WriteText(standins.dir() + "/go", "", 0600);
  going->ReadStdout({}, [&](std::string_view s) { out += s; });
  EXPECT_EQ(out, "first\nsecond\n");
  EXPECT_EQ(going->Wait().code, 0);
}

TEST_F(EngineStandInTest, LetsGoOfStandardOutputAndKeepsRunning) {
  standins.Answer("codex", {.lines = {{.out = "last words", .close_stdout = true}}, .hang = true});
  auto child =
      start({.path = codex, .args = {"exec", "--json", "-"}, .group = proc::Group::kOwnGroup});
  std::string out;
  EXPECT_EQ(child->ReadStdout({}, [&](std::string_view s) { out += s; }), proc::ReadEnd::kEof);
  EXPECT_EQ(out, "last words\n");
  EXPECT_FALSE(child->Exited()) << "still running after its output ended";
  EXPECT_EQ(child->Stop(SIGTERM, 5s).signal, SIGTERM);
}

TEST_F(EngineStandInTest, LeavesAGrandchildInItsGroupThatHoldsTheOutputAndIgnoresSigint) {
  standins.Answer("claude", {.grandchild = "group", .lines = {{.out = "parent done"}}});
  auto child =
      start({.path = claude, .args = {"update"}, .group = proc::Group::kOwnGroup, .drain = 200ms});
  std::string out;
  EXPECT_EQ(child->ReadStdout({}, [&](std::string_view s) { out += s; }), proc::ReadEnd::kHeldOpen);
  EXPECT_EQ(out, "parent done\n");
  EXPECT_TRUE(child->Wait().Success());

  auto calls = standins.Calls("claude");
  auto grandchildren = standins.Grandchildren();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(grandchildren.size(), 1u);
  pid_t g = grandchildren[0];
  EXPECT_TRUE(running(g));
  EXPECT_EQ(::getpgid(g), calls[0].pgid);
  EXPECT_TRUE(ignores(g, SIGINT));
  ::kill(-calls[0].pgid, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !running(g); }));
}

TEST_F(EngineStandInTest, LeavesAGrandchildInASessionOfItsOwnThatAGroupKillMisses) {
  standins.Answer("codex", {.grandchild = "session", .exit_code = 2});
  auto child = start({.path = codex,
                      .args = {"login"},
                      .group = proc::Group::kOwnGroup,
                      .drain = 200ms,
                      .kill_group_on_exit = true});
  EXPECT_EQ(child->ReadStdout({}, [](std::string_view) {}), proc::ReadEnd::kHeldOpen);
  EXPECT_EQ(child->Wait().code, 2);
  ASSERT_EQ(standins.Grandchildren().size(), 1u);
  pid_t g = standins.Grandchildren()[0];
  EXPECT_TRUE(running(g)) << "the group kill does not reach it";
  EXPECT_EQ(::getsid(g), g);
  EXPECT_FALSE(ignores(g, SIGINT));
  ::kill(g, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !running(g); }));
}

TEST_F(EngineStandInTest, WritesLinesOfAGivenSizeAndOutputWithoutAFinalLineFeed) {
  const struct {
    EngineLine line;
    std::string head;
    size_t size;
    bool ends_in_line_feed;
  } cases[] = {
      {{.out = R"({"type":"result"})", .size = 64}, R"({"type":"result"} )", 64, true},
      {{.out = "", .size = 9u << 20}, "  ", 9u << 20, true},
      {{.out = "longer than asked", .size = 4}, "longer than asked\n", 18, true},
      {{.out = "", .size = 1}, "\n", 1, true},
      {{.out = ""}, "\n", 1, true},
      {{.out = R"({"type":"turn.completed"})", .partial = true},
       R"({"type":"turn.completed"})",
       25,
       false},
      {{.out = "ab", .size = 5, .partial = true}, "ab   ", 5, false},
  };
  for (const auto& c : cases) {
    EngineStandIns fresh(tmp.Sub("case-" + std::to_string(&c - cases)), false);
    fresh.Answer("codex", {.lines = {{.out = "first"}, c.line}});
    auto r = run({.path = codex,
                  .args = {"exec", "-"},
                  .env = Strings{"PELMORA_STANDIN_DIR=" + fresh.dir()}},
                 {.out_cap = 16u << 20});
    ASSERT_TRUE(r.status.Success()) << r.err;
    ASSERT_TRUE(r.out.starts_with("first\n" + c.head)) << r.out.substr(0, 80);
    EXPECT_EQ(r.out.size(), 6 + c.size);
    EXPECT_EQ(r.out.ends_with('\n'), c.ends_in_line_feed);
  }
}

TEST_F(EngineStandInTest, AnswersByTheFirstMatchingRuleWithUsesLeft) {
  // A kept session that is gone, then the retry in a new one.
  standins.Answer("claude", {.prefix = {"-p"},
                             .contains = "--resume",
                             .times = 1,
                             .lines = {{.err = "No conversation found with session ID: "
                                               "${after:--resume}"}},
                             .exit_code = 1});
  standins.Answer("claude",
                  {.prefix = {"-p"}, .lines = {{.out = R"({"session":"${after:--session-id}"})"}}});
  standins.Answer("claude",
                  {.args = Strings{"auth", "status"}, .lines = {{.out = R"({"loggedIn":false})"}}});
  standins.Answer("codex", {.args = Strings{}, .lines = {{.out = "no arguments"}}});

  auto r = run({.path = claude, .args = {"-p", "--resume", "old"}});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "No conversation found with session ID: old\n");
  r = run({.path = claude, .args = {"-p", "--resume", "old"}});
  EXPECT_TRUE(r.status.Success()) << "the first rule is used up";
  EXPECT_EQ(r.out, "{\"session\":\"\"}\n");
  r = run({.path = claude, .args = {"-p", "--session-id", "new"}});
  EXPECT_EQ(r.out, "{\"session\":\"new\"}\n");
  r = run({.path = claude, .args = {"auth", "status"}});
  EXPECT_EQ(r.out, "{\"loggedIn\":false}\n");
  r = run({.path = claude, .args = {"auth", "status", "--json"}});
  EXPECT_EQ(r.out, "") << "exact arguments only";
  r = run({.path = codex, .args = {}});
  EXPECT_EQ(r.out, "no arguments\n");
  r = run({.path = codex, .args = {"-p"}});
  EXPECT_EQ(r.out, "") << "rules of one engine never answer the other";
  EXPECT_EQ(standins.Calls("claude").size(), 5u);
  EXPECT_EQ(standins.Calls("codex").size(), 2u);
}

TEST_F(EngineStandInTest, ScriptsAStateThatChangesThroughMarkerFiles) {
  // A log-in that turns the status to logged in a while after it started, and keeps running.
  standins.Answer("claude", {.args = Strings{"auth", "status"},
                             .if_file = "logged-in",
                             .lines = {{.out = R"({"loggedIn":true})"}}});
  standins.Answer("claude",
                  {.args = Strings{"auth", "status"}, .lines = {{.out = R"({"loggedIn":false})"}}});
  standins.Answer("claude",
                  {.args = Strings{"auth", "login"},
                   .lines = {{.out = "open the browser"}, {.pause_ms = 200, .touch = "logged-in"}},
                   .hang = true});
  // An update after which the version is new, and a rule for the time before it only.
  standins.Answer("codex", {.args = Strings{"--version"},
                            .unless_file = tmp.Sub("updated"),
                            .lines = {{.out = "codex-cli 0.50.0"}}});
  standins.Answer("codex", {.args = Strings{"--version"}, .lines = {{.out = "codex-cli 0.51.0"}}});
  standins.Answer("codex", {.args = Strings{"update"},
                            .lines = {{.out = "done", .touch = tmp.Sub("updated")}}});

  EXPECT_EQ(run({.path = claude, .args = {"auth", "status"}}).out, "{\"loggedIn\":false}\n");
  auto login = start({.path = claude, .args = {"auth", "login"}, .group = proc::Group::kOwnGroup});
  EXPECT_TRUE(Eventually([&] { return PathExists(standins.dir() + "/logged-in"); }));
  EXPECT_EQ(run({.path = claude, .args = {"auth", "status"}}).out, "{\"loggedIn\":true}\n");
  EXPECT_FALSE(login->WaitFor(0ms).has_value()) << "the log-in still runs";
  EXPECT_EQ(login->Stop(SIGTERM, 5s).signal, SIGTERM);

  EXPECT_EQ(run({.path = codex, .args = {"--version"}}).out, "codex-cli 0.50.0\n");
  EXPECT_EQ(run({.path = codex, .args = {"update"}}).out, "done\n");
  EXPECT_EQ(run({.path = codex, .args = {"--version"}}).out, "codex-cli 0.51.0\n");
  EXPECT_EQ(standins.Calls("codex").size(), 3u);
}

TEST_F(EngineStandInTest, ARuleItCannotPlayEndsTheCallWithCode70) {
  const struct {
    EngineAnswer rule;
    std::string says;
  } cases[] = {
      {{.lines = {{.out = "${nope}"}}}, "unknown substitution ${nope}"},
      {{.on_input = {{.lines = {{.out = "${after}"}}}}}, "${after} needs a value"},
      {{.lines = {{.err = "${id}"}}}, "${id} outside an answer to an input line"},
      {{.input = "sometimes"}, "unknown stdin mode \"sometimes\""},
      {{.grandchild = "orphan"}, "unknown grandchild \"orphan\""},
  };
  for (const auto& c : cases) {
    EngineStandIns fresh(tmp.Sub("case-" + std::to_string(&c - cases)), false);
    fresh.Answer("claude", c.rule);
    auto r = run({.path = claude, .env = Strings{"PELMORA_STANDIN_DIR=" + fresh.dir()}});
    EXPECT_EQ(r.status.code, 70);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// What the version readers take: the first blank-separated piece longer than 2 bytes that
// begins with a digit and holds a ".".
std::string parseVersion(std::string_view out) {
  size_t i = 0;
  while (i < out.size()) {
    while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
    size_t j = i;
    while (j < out.size() && !std::isspace(static_cast<unsigned char>(out[j]))) ++j;
    std::string_view piece = out.substr(i, j - i);
    if (piece.size() > 2 && piece[0] >= '0' && piece[0] <= '9' &&
        piece.find('.') != std::string_view::npos) {
      return std::string(piece);
    }
    i = j;
  }
  return {};
}

TEST_F(EngineStandInTest, WithoutARuleAnswersTheVersionAndOtherwiseNothing) {
  auto r = run({.path = claude, .args = {"--version"}});
  EXPECT_TRUE(r.status.Success());
  EXPECT_EQ(r.out, "2.2.0 (Claude Code)\n");
  EXPECT_EQ(parseVersion(r.out), "2.2.0") << "new enough for the install row (2.1.317)";
  r = run({.path = codex, .args = {"--version"}});
  EXPECT_TRUE(r.status.Success());
  EXPECT_EQ(r.out, "codex-cli 0.40.0\n");
  EXPECT_EQ(parseVersion(r.out), "0.40.0");

  for (const Strings& args : {Strings{"auth", "status"}, Strings{"login", "status"},
                              Strings{"mcp", "add", "pelmora", "--url", "http://127.0.0.1/mcp"},
                              Strings{"--version", "--json"}, Strings{}}) {
    r = run({.path = codex, .args = args});
    EXPECT_TRUE(r.status.Success());
    EXPECT_EQ(r.out + r.err, "");
  }
}

TEST_F(EngineStandInTest, ReadsAPromptFirstAndOtherInputAsItComes) {
  // claude -p (and codex exec -) read their prompt to its end before they answer.
  standins.Answer("claude", {.lines = {{.out = "${json:${stdin}}"}}});
  auto child = start({.path = claude, .args = {"-p"}, .input = proc::Input::kPipe});
  ASSERT_TRUE(child->WriteInput("first piece\n"));
  ASSERT_TRUE(standins.WaitForCalls("claude", 1));
  EXPECT_TRUE(Eventually([&] { return standins.Calls("claude")[0].input == "first piece\n"; }))
      << "recorded as it is read";
  EXPECT_FALSE(standins.Calls("claude")[0].input_closed);
  ASSERT_TRUE(child->WriteInput("second"));
  child->CloseInput();
  std::string out;
  child->ReadStdout({}, [&](std::string_view s) { out += s; });
  EXPECT_TRUE(child->Wait().Success());
  EXPECT_EQ(out, "\"first piece\\nsecond\"\n");
  EXPECT_TRUE(standins.Calls("claude")[0].input_closed);

  // A log-in leaves its input open and never writes it; the command still ends by itself.
  child = start({.path = codex, .args = {"login"}, .input = proc::Input::kPipe});
  auto status = child->WaitFor(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success());
}

TEST_F(EngineStandInTest, HoldsAJsonRpcConversationOnItsInputLines) {
  standins.Answer(
      "codex",
      {.prefix = {"app-server"},
       .input = std::string(kInputServe),
       .on_input =
           {
               {.method = "initialize",
                .lines = {{.out = R"({"id":${id},"result":{"userAgent":"codex/0.40.0"}})"}}},
               {.method = "model/list",
                .lines = {{.out = R"({"method":"note"})"},
                          {.out = R"({"id":${id},"result":{"data":[{"id":"gpt-x"}]}})"}},
                .times = 1},
               {.method = "model/list",
                .lines = {{.out = R"({"id":${id},"error":{"message":"${method} again"}})"}}},
               {.contains = "garbage", .lines = {{.err = "skipped ${line}"}}},
           },
       .lines = {{.out = R"({"method":"server/ready"})"}},
       .exit_code = 3});
  auto child = start({.path = codex, .args = {"app-server"}, .input = proc::Input::kPipe});
  LineReader lines(*child);
  EXPECT_EQ(lines.Next(), R"({"method":"server/ready"})");

  const std::string sent[] = {
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"pelmora-app"}}})",
      R"({"jsonrpc":"2.0","method":"initialized"})",
      R"({"id":2,"jsonrpc":"2.0","method":"model/list","params":{}})",
      "garbage",
      R"({"id":"three","jsonrpc":"2.0","method":"model/list","params":{}})",
  };
  ASSERT_TRUE(child->WriteInput(sent[0] + "\n"));
  EXPECT_EQ(lines.Next(), R"({"id":1,"result":{"userAgent":"codex/0.40.0"}})");
  ASSERT_TRUE(child->WriteInput(sent[1] + "\r\n" + sent[2] + "\n"));
  EXPECT_EQ(lines.Next(), R"({"method":"note"})");
  EXPECT_EQ(lines.Next(), R"({"id":2,"result":{"data":[{"id":"gpt-x"}]}})");
  ASSERT_TRUE(child->WriteInput(sent[3] + "\n" + sent[4]));  // the last without a line feed
  child->CloseInput();
  EXPECT_EQ(lines.Next(), R"({"id":"three","error":{"message":"model/list again"}})");
  EXPECT_EQ(lines.Join(), proc::ReadEnd::kEof);
  EXPECT_EQ(child->Wait().code, 3) << "serves until its input ends";
  std::string err;
  child->ReadStderr({}, [&](std::string_view s) { err += s; });
  EXPECT_EQ(err, "skipped garbage\n");

  auto calls = standins.Calls("codex");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input,
            sent[0] + "\n" + sent[1] + "\r\n" + sent[2] + "\n" + sent[3] + "\n" + sent[4]);
  EXPECT_TRUE(calls[0].input_closed);
}

TEST_F(EngineStandInTest, EndsWhenAnInputLineSaysSo) {
  // A server that goes away during the handshake.
  standins.Answer("codex", {.input = std::string(kInputServe),
                            .on_input = {{.method = "initialize", .exit_code = 1}}});
  auto child = start({.path = codex, .args = {"app-server"}, .input = proc::Input::kPipe});
  ASSERT_TRUE(child->WriteInput(R"({"id":1,"method":"initialize"})"
                                "\n"));
  auto status = child->WaitFor(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_FALSE(standins.Calls("codex")[0].input_closed);
}

}  // namespace
}  // namespace pelmora::testkit
