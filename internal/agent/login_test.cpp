// The engine panel's fixes on stand-ins: log-ins with their watcher, the installation pages, the
// self-test again, and their errors. The watcher's pauses and the elapsed times run on a clock
// the tests move.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/checker.h"
#include "internal/agent/checker_fixture.h"
#include "internal/base/latch.h"
#include "internal/base/task_group.h"
#include "internal/testkit/engine_standins.h"
#include "internal/testkit/files.h"
#include "internal/testkit/wait.h"

namespace pelmora::agent {
namespace {

using namespace std::chrono_literals;
using testing::CheckerHome;
using ::testing::ElementsAre;
using testing::FalseRow;
using ::testing::IsEmpty;
using testing::ModelServer;
using ::testing::UnorderedElementsAre;
using testkit::EngineAnswer;
using testkit::EngineSignalAnswer;
using testkit::Eventually;

using Strings = std::vector<std::string>;
const base::Context loginCtx = base::Context::Background();

// A call on a task of its own, its answer read once it returned.
class Running {
 public:
  explicit Running(std::function<base::Status()> fn) {
    (void)tasks_.Go([this, fn = std::move(fn)] {
      base::Status st = fn();
      {
        std::lock_guard lk(mu_);
        result_ = std::move(st);
      }
      done_.Close();
    });
  }
  bool Done() const { return done_.Closed(); }
  // The answer; nullopt when it did not come within 60 s.
  std::optional<base::Status> Wait() {
    if (!done_.WaitFor(60s)) return std::nullopt;
    std::lock_guard lk(mu_);
    return result_;
  }

 private:
  std::mutex mu_;
  base::Status result_;
  base::Latch done_;
  base::TaskGroup tasks_;  // last: joined before the rest goes
};

class LoginTest : public ::testing::Test {
 protected:
  CheckerHome h;
  Checker& c = h.c;
  std::mutex mu;
  Strings seen;  // guarded by mu: the engines OnLoggedIn was called with

  void SetUp() override {
    // A test that fails while a log-in runs waits for it to end: not for ten minutes.
    c.LoginLimit = 60s;
    c.OnLoggedIn = [this](const std::string& engine) {
      std::lock_guard lk(mu);
      seen.push_back(engine);
    };
  }
  Strings Seen() {
    std::lock_guard lk(mu);
    return seen;
  }
  Strings Logs() { return h.home.logs().Lines(); }
  std::vector<testkit::EngineCall> Calls(std::string_view tool, const Strings& args) {
    std::vector<testkit::EngineCall> out;
    for (auto& call : h.engines.Calls(tool)) {
      if (call.args == args) out.push_back(std::move(call));
    }
    return out;
  }
  // The commands started for the tool with exactly these arguments (counted as they start, so
  // a stand-in killed at once counts too).
  size_t Starts(std::string_view tool, const Strings& args) {
    size_t n = 0;
    for (const auto& cmd : h.Starts(tool)) n += cmd.Args == args ? 1 : 0;
    return n;
  }
  void Mark(std::string_view name) {
    testkit::WriteText(h.engines.dir() + "/" + std::string(name), "");
  }
  // Interrupts the n-th call of the tool with these arguments.
  void Interrupt(std::string_view tool, const Strings& args, size_t n = 0) {
    // A recorded stand-in already answers SIGINT; it may not have got that far yet.
    ASSERT_TRUE(Eventually([&] { return Calls(tool, args).size() > n; }));
    auto calls = Calls(tool, args);
    ASSERT_EQ(::kill(calls[n].pid, SIGINT), 0);
  }
};

// A log-in command that waits for the browser until it is stopped; SIGINT ends it with `code`.
EngineAnswer Waiting(Strings args, int code = 130) {
  return EngineAnswer{.args = std::move(args),
                      .on_sigint = EngineSignalAnswer{.exit_code = code},
                      .lines = {{.out = "Opening the browser to log in"}},
                      .hang = true};
}

TEST_F(LoginTest, ALoginSeenWhileTheCommandWaitsStopsItAfterTheGrace) {
  h.engines.Answer("claude", {.args = Strings{"auth", "status"},
                              .if_file = "in",
                              .lines = {{.out = R"({"loggedIn":true})"}}});
  h.engines.Answer(
      "claude", {.args = Strings{"auth", "status"}, .lines = {{.out = R"({"loggedIn":false})"}}});
  h.engines.Answer("claude", Waiting({"auth", "login"}));
  Running fix([&] { return c.Fix(loginCtx, "claude_login", ""); });

  ASSERT_TRUE(h.clock.WaitForWaiters(1)) << "the baseline is taken, the watcher pauses";
  EXPECT_TRUE(c.LoggingIn("claude"));
  EXPECT_FALSE(c.LoggingIn("codex"));
  ASSERT_TRUE(h.engines.WaitForCalls("claude", 2));
  // The person finishes in the browser; the next reading sees it.
  Mark("in");
  h.clock.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return !Seen().empty(); }));
  EXPECT_THAT(Seen(), ElementsAre("claude"));
  ASSERT_TRUE(h.clock.WaitForWaiters(1)) << "the grace";
  EXPECT_FALSE(fix.Done()) << "the command still runs during the grace";
  h.clock.Advance(15s);
  auto st = fix.Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(*st) << st->error().Text();
  EXPECT_FALSE(c.LoggingIn("claude"));
  EXPECT_THAT(Logs(), ElementsAre("claude 로그인 시작", "claude 로그인 됨 (명령이 끝나기 전)",
                                  "claude 로그인 됨 · 끝나지 않은 명령을 끔 (17s)"));

  auto logins = Calls("claude", {"auth", "login"});
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].dir, c.Paths.Work);
  EXPECT_EQ(logins[0].Getenv("CLAUDE_CONFIG_DIR"), c.Paths.Claude);
  EXPECT_EQ(logins[0].input, "");
  EXPECT_FALSE(logins[0].input_closed) << "an input that stays open and silent while it runs";
  auto status = Calls("claude", {"auth", "status"});
  ASSERT_EQ(status.size(), 2u);
  for (const auto& call : status) {
    EXPECT_EQ(call.dir, h.home.Sub("home"));
    EXPECT_EQ(call.Getenv("CLAUDE_CONFIG_DIR"), c.Paths.Claude);
  }
}

TEST_F(LoginTest, ACommandThatEndsByItselfDuringTheGraceDecidesWithItsStatus) {
  for (int code : {0, 1}) {
    SCOPED_TRACE(code);
    CheckerHome other;
    Checker& oc = other.c;
    std::atomic<int> called{0};
    oc.OnLoggedIn = [&](const std::string&) { ++called; };
    other.engines.Answer("codex", {.args = Strings{"login", "status"}, .if_file = "in"});
    other.engines.Answer("codex", {.args = Strings{"login", "status"}, .exit_code = 1});
    other.engines.Answer("codex", Waiting({"login"}, code));
    Running fix([&] { return oc.Fix(loginCtx, "codex_login", ""); });
    ASSERT_TRUE(other.clock.WaitForWaiters(1));
    testkit::WriteText(other.engines.dir() + "/in", "");
    other.clock.Advance(2s);
    ASSERT_TRUE(Eventually([&] { return called == 1; }));
    ASSERT_TRUE(other.clock.WaitForWaiters(1)) << "the grace";
    auto login = [&] {
      std::vector<testkit::EngineCall> out;
      for (auto& call : other.engines.Calls("codex")) {
        if (call.args == Strings{"login"}) out.push_back(std::move(call));
      }
      return out;
    };
    // A recorded stand-in already answers SIGINT.
    ASSERT_TRUE(Eventually([&] { return login().size() == 1; }));
    ASSERT_EQ(::kill(login()[0].pid, SIGINT), 0);
    auto st = fix.Wait();
    ASSERT_TRUE(st);
    if (code == 0) {
      EXPECT_TRUE(*st) << st->error().Text();
    } else {
      ASSERT_FALSE(*st);
      EXPECT_EQ(st->error().Text(), "codex 로그인 종료 코드 1");
    }
    EXPECT_THAT(other.home.logs().Lines(),
                ElementsAre("codex 로그인 시작", "codex 로그인 됨 (명령이 끝나기 전)",
                            "codex 로그인 명령 끝 · 종료 코드 " + std::to_string(code) + " (2s)"));
    EXPECT_EQ(other.clock.Waiters(), 0u) << "the watcher ended with the command";
    EXPECT_FALSE(oc.LoggingIn("codex"));
  }
}

TEST_F(LoginTest, ASecondLoginOfTheEngineCancelsTheFirstAndStopLoginsEndsTheRest) {
  h.engines.Answer("codex", {.args = Strings{"login", "status"}, .exit_code = 1});
  h.engines.Answer("codex", Waiting({"login"}));
  h.engines.Answer("claude", Waiting({"auth", "login"}));
  Running first([&] { return c.Fix(loginCtx, "codex_login", ""); });
  ASSERT_TRUE(Eventually([&] { return Calls("codex", {"login"}).size() == 1; }));
  Running second([&] { return c.Fix(loginCtx, "codex_login", ""); });
  Running claude([&] { return c.Fix(loginCtx, "claude_login", ""); });

  auto st = first.Wait();
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  EXPECT_TRUE(st->error().Is(base::kCanceled)) << st->error().Text();
  ASSERT_TRUE(Eventually([&] { return Calls("codex", {"login"}).size() == 2; }));
  EXPECT_TRUE(testing::LiveInGroup(Calls("codex", {"login"})[0].pgid).empty())
      << "the first command was killed";
  EXPECT_FALSE(second.Done());
  EXPECT_TRUE(c.LoggingIn("codex")) << "the table holds the second log-in";
  ASSERT_TRUE(Eventually([&] { return Calls("claude", {"auth", "login"}).size() == 1; }));
  EXPECT_TRUE(c.LoggingIn("claude")) << "log-ins of both engines run side by side";

  c.StopLogins();
  for (Running* r : {&second, &claude}) {
    st = r->Wait();
    ASSERT_TRUE(st);
    ASSERT_FALSE(*st);
    EXPECT_EQ(st->error().Text(), "context canceled");
  }
  EXPECT_FALSE(c.LoggingIn("codex"));
  EXPECT_FALSE(c.LoggingIn("claude"));
  EXPECT_THAT(Seen(), IsEmpty());
  EXPECT_THAT(Logs(),
              UnorderedElementsAre("codex 로그인 시작", "codex 로그인 시작", "claude 로그인 시작",
                                   "codex 로그인 멈춤 (0s): context canceled",
                                   "codex 로그인 멈춤 (0s): context canceled",
                                   "claude 로그인 멈춤 (0s): context canceled"));
}

TEST_F(LoginTest, AnEngineAlreadyLoggedInIsNotWatched) {
  h.engines.Answer("claude",
                   {.args = Strings{"auth", "status"}, .lines = {{.out = R"({"loggedIn":true})"}}});
  h.engines.Answer("claude", Waiting({"auth", "login"}, 0));
  Running fix([&] { return c.Fix(loginCtx, "claude_login", ""); });
  ASSERT_TRUE(Eventually([&] { return Calls("claude", {"auth", "status"}).size() == 1; }));
  // A watcher that went on would pause now, and at its next reading call OnLoggedIn.
  EXPECT_FALSE(h.clock.WaitForWaiters(1, 300ms));
  EXPECT_FALSE(fix.Done()) << "the command runs to its own end";
  Interrupt("claude", {"auth", "login"});
  auto st = fix.Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(*st);
  EXPECT_THAT(Seen(), IsEmpty());
  EXPECT_EQ(Calls("claude", {"auth", "status"}).size(), 1u);
  EXPECT_THAT(Logs(),
              ElementsAre("claude 로그인 시작", "claude 로그인 명령 끝 · 종료 코드 0 (0s)"));
}

TEST_F(LoginTest, AStatusThatKeepsFailingKeepsTheWatcherPolling) {
  h.engines.Answer("claude",
                   {.args = Strings{"auth", "status"}, .ignore_sigint = true, .hang = true});
  h.engines.Answer("claude", Waiting({"auth", "login"}));
  c.StatusLimit = 100ms;
  Running fix([&] { return c.Fix(loginCtx, "claude_login", ""); });
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(h.clock.WaitForWaiters(1)) << i;
    h.clock.Advance(2s);
  }
  ASSERT_TRUE(Eventually([&] { return Starts("claude", {"auth", "status"}) == 5; }));
  ASSERT_TRUE(h.clock.WaitForWaiters(1));
  c.StopLogins();
  auto st = fix.Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(base::ErrorText(*st), "context canceled");
  EXPECT_THAT(Seen(), IsEmpty());
  EXPECT_EQ(Starts("claude", {"auth", "status"}), 5u);
  EXPECT_THAT(Logs(),
              ElementsAre("claude 로그인 시작", "claude 로그인 멈춤 (8s): context canceled"));
}

TEST_F(LoginTest, WithoutAWatcherTheCommandsEndDecides) {
  c.OnLoggedIn = nullptr;
  const struct {
    EngineAnswer login;
    bool interrupt;
    int code;
  } cases[] = {
      {Waiting({"auth", "login"}, 3), true, 3},
      {{.args = Strings{"auth", "login"}, .signal = SIGKILL}, false, -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    CheckerHome other;
    other.engines.Answer("claude", k.login);
    Running fix([&] { return other.c.Fix(loginCtx, "claude_login", ""); });
    ASSERT_TRUE(other.engines.WaitForCalls("claude", 1));
    other.clock.Advance(65s);
    if (k.interrupt) {
      ASSERT_EQ(::kill(other.engines.Calls("claude")[0].pid, SIGINT), 0);
    }
    auto st = fix.Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(base::ErrorText(*st), "claude 로그인 종료 코드 " + std::to_string(k.code));
    if (k.interrupt) {
      EXPECT_THAT(other.home.logs().Lines(),
                  ElementsAre("claude 로그인 시작", "claude 로그인 명령 끝 · 종료 코드 3 (1m5s)"));
    }
    EXPECT_EQ(other.engines.Calls("claude").size(), 1u) << "no status readings";
  }
}

TEST_F(LoginTest, TheLimitAndTheCallersEnd) {
  h.engines.Answer("claude", Waiting({"auth", "login"}));
  c.OnLoggedIn = nullptr;
  c.LoginLimit = 300ms;
  auto st = c.Fix(loginCtx, "claude_login", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kDeadlineExceeded));
  EXPECT_THAT(Logs(), ElementsAre("claude 로그인 시작",
                                  "claude 로그인 멈춤 (0s): context deadline exceeded"));
  c.LoginLimit = 60s;

  auto [ctx, cancel] = base::WithCancel(loginCtx);
  Running fix([&, ctx = ctx] { return c.Fix(ctx, "claude_login", ""); });
  ASSERT_TRUE(Eventually([&] { return Starts("claude", {"auth", "login"}) == 2; }));
  cancel();
  auto ended = fix.Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(base::ErrorText(*ended), "context canceled");

  // A context that has already ended starts nothing.
  st = c.Fix(ctx, "claude_login", "");
  EXPECT_EQ(base::ErrorText(st), "context canceled");
  EXPECT_EQ(Starts("claude", {"auth", "login"}), 2u);
  EXPECT_FALSE(c.LoggingIn("claude"));
}

TEST_F(LoginTest, FixErrorsAndInstallationPages) {
  const struct {
    std::string action;
    std::string error;
  } cases[] = {
      {"claude_update", R"(모르는 단추 "claude_update")"},
      {"codex_update", R"(모르는 단추 "codex_update")"},
      {"codex", R"(모르는 단추 "codex")"},
      {"claude_login_now", R"(모르는 단추 "claude_login_now")"},
      {"gemini_login", R"(쓰지 않는 엔진 "gemini")"},
      {"Claude_login", R"(쓰지 않는 엔진 "Claude")"},
      {"", R"(쓰지 않는 엔진 "")"},
      {"\"q\"_x", R"(쓰지 않는 엔진 "\"q\"")"},
      {"claude_install", "브라우저를 열 수 없음"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(base::ErrorText(c.Fix(loginCtx, k.action, "")), k.error) << k.action;
  }

  Strings opened;
  c.Open = [&](const std::string& url) -> base::Status {
    opened.push_back(url);
    if (opened.size() == 3) return base::Fail("open: no browser");
    return {};
  };
  EXPECT_TRUE(c.Fix(loginCtx, "claude_install", ""));
  EXPECT_TRUE(c.Fix(loginCtx, "codex_install", ""));
  EXPECT_EQ(base::ErrorText(c.Fix(loginCtx, "codex_install", "")), "open: no browser");
  EXPECT_THAT(opened, ElementsAre(std::string(kClaudeInstallPage), std::string(kCodexInstallPage),
                                  std::string(kCodexInstallPage)));
  EXPECT_TRUE(std::string(kClaudeInstallPage).starts_with("https://"));
  EXPECT_TRUE(std::string(kCodexInstallPage).starts_with("https://"));

  // Engines that are not there.
  h.RemoveEngines();
  EXPECT_EQ(base::ErrorText(c.Fix(loginCtx, "claude_login", "")), "claude 를 못 찾음");
  EXPECT_EQ(base::ErrorText(c.Fix(loginCtx, "codex_login", "")), "codex 를 못 찾음");
  EXPECT_EQ(base::ErrorText(c.Fix(loginCtx, "codex_probe", "")), "codex 를 못 찾음");
  EXPECT_THAT(h.engines.Calls("claude"), IsEmpty());
  EXPECT_THAT(h.engines.Calls("codex"), IsEmpty());
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(LoginTest, EngineFoldersThatCannotBeMadeStopTheLogin) {
  testkit::WriteText(h.home.Sub("blocked"), "a file, not a folder");
  c.Paths = layout(h.home.Sub("blocked/engines"));
  auto st = c.Fix(loginCtx, "claude_login", "");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text(), "");
  EXPECT_THAT(h.engines.Calls("claude"), IsEmpty());
  EXPECT_FALSE(c.LoggingIn("claude"));
}

TEST_F(LoginTest, ACodexLoginForgetsTheModelList) {
  c.OnLoggedIn = nullptr;
  h.engines.Answer("codex", ModelServer(R"([{"id":"gpt-x"}])"));
  ASSERT_TRUE(c.MeasureEngine(loginCtx, "codex").Info);
  ASSERT_TRUE(c.MeasureEngine(loginCtx, "codex").Info);
  EXPECT_EQ(h.AppServers(), 1u);
  ASSERT_TRUE(c.Fix(loginCtx, "codex_login", ""));  // the stand-in's log-in ends at once with 0
  EXPECT_THAT(Logs(), ElementsAre("codex 로그인 시작", "codex 로그인 명령 끝 · 종료 코드 0 (0s)"));
  auto logins = Calls("codex", {"login"});
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Getenv("CODEX_HOME"), c.Paths.Codex);
  EXPECT_EQ(logins[0].dir, c.Paths.Work);
  ASSERT_TRUE(c.MeasureEngine(loginCtx, "codex").Info);
  EXPECT_EQ(h.AppServers(), 2u);
}

TEST_F(LoginTest, TheSelfTestAgainAnswersSuccessWhateverItFinds) {
  // Codex runs the shell command the self-test asks for: the sandbox does not hold.
  h.engines.Answer(
      "codex", {.prefix = {"exec"},
                .lines = {{.out = testing::codex::kShell}, {.out = testing::codex::kTurnDone}}});
  const std::string url = "https://svc.example/mcp";
  ASSERT_TRUE(c.Fix(loginCtx, "codex_probe", url));
  auto rec = c.Probe->Read();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Version, "0.40.0");
  EXPECT_FALSE(rec->OK);
  EXPECT_EQ(c.codexRows(loginCtx)[2], FalseRow("codex_probe", "0.40.0", "failed"));

  auto versions = Calls("codex", {"--version"});
  ASSERT_FALSE(versions.empty());
  EXPECT_EQ(versions[0].Getenv("CODEX_HOME"), c.Paths.Codex);
  auto execs = h.Calls("codex", "exec");
  ASSERT_EQ(execs.size(), 1u);
  bool named = false;
  for (const auto& a : execs[0].args)
    named = named || a == "mcp_servers.pelmora.url=\"" + url + "\"";
  EXPECT_TRUE(named) << "the self-test uses the given tool endpoint";
}

}  // namespace
}  // namespace pelmora::agent
