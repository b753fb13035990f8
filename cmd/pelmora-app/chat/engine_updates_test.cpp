#include "cmd/pelmora-app/chat/engine_updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/testkit/wait.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;
using testkit::Eventually;

std::vector<agent::Row> installed(std::string_view engine, std::optional<bool> ok,
                                  std::string version) {
  return {agent::Row{.ID = std::string(engine) + "_install", .OK = ok, .Version = version},
          agent::Row{.ID = std::string(engine) + "_login", .OK = true}};
}

// One update command as the fake engine layer carries it out.
struct updateScript {
  base::Status err;
  std::string report;
  // What the next measure reads once the command succeeded; unset: version 2.0 installed.
  std::optional<std::vector<agent::Row>> after;
  bool hang = false;  // runs until released or cancelled
  bool deaf = false;  // runs until released, whatever the cancellation
};

// The chat side as the coordinator sees it: rows held and measured, runs, the engine layer's
// update command and everything reported, recorded for the tests.
class fakeHost : public updateHost {
 public:
  engineUpdates* coord = nullptr;
  base::Latch release;  // lets hanging update commands return

  std::vector<agent::Row> rowsOf(std::string_view engine) override {
    std::lock_guard lk(m);
    return held[std::string(engine)];
  }
  bool engineBusy(std::string_view engine) override {
    std::lock_guard lk(m);
    return busy.contains(std::string(engine));
  }
  bool findEngine(std::string_view engine) override {
    std::lock_guard lk(m);
    return !missing.contains(std::string(engine));
  }
  base::Status ensureDirs() override {
    std::lock_guard lk(m);
    return dirs;
  }
  agent::UpdateResult updateEngine(const base::Context& ctx, std::string_view e) override {
    const std::string engine(e);
    updateScript s;
    {
      std::lock_guard lk(m);
      if (!scripts[engine].empty()) {
        s = scripts[engine].front();
        scripts[engine].pop_front();
      }
      ++updates;
      updateCtx = ctx;
    }
    if (s.deaf) {
      release.Wait();
    } else if (s.hang) {
      release.Wait(ctx);
    }
    // A cancelled command reports the cancellation; a deaf one ends as scripted.
    if (s.hang && !s.deaf && ctx.Done()) s.err = base::Fail(*ctx.Err());
    if (s.err) {
      std::lock_guard lk(m);
      measured[engine] = s.after ? *s.after : installed(engine, true, "2.0");
    }
    return {.Report = s.report, .Err = s.err};
  }
  void measureEngine(const base::Context& ctx, std::string_view e) override {
    // As the chat side does: nothing is measured while an update of the engine runs.
    if (ctx.Done() || coord->swapOf(e) % 2 == 1) return;
    std::lock_guard lk(m);
    const std::string engine(e);
    held[engine] = measured[engine];
    ++measures;
  }
  void measureOne(const base::Context& ctx, std::string_view engine) override {
    {
      std::lock_guard lk(m);
      ++measureOnes;
    }
    measureEngine(ctx, engine);
  }
  void enginesForced() override {
    std::lock_guard lk(m);
    ++forced;
  }
  void emitEngines() override {
    std::lock_guard lk(m);
    ++emits;
  }
  void sendEngines() override {
    std::lock_guard lk(m);
    ++sends;
  }
  void log(std::string_view line) override {
    std::lock_guard lk(m);
    logs.emplace_back(line);
  }
  base::Status sendAppActionResult(std::string_view id, std::string_view answer) override {
    std::lock_guard lk(m);
    sent.emplace_back(std::string(id), std::string(answer));
    return sendErr;
  }

  // The engine installed at this version, as held and as the next measure reads it.
  void setInstalled(const std::string& engine, const std::string& version) {
    std::lock_guard lk(m);
    held[engine] = measured[engine] = installed(engine, true, version);
  }
  void script(const std::string& engine, updateScript s) {
    std::lock_guard lk(m);
    scripts[engine].push_back(std::move(s));
  }
  void setBusy(const std::string& engine, bool on) {
    std::lock_guard lk(m);
    if (on) {
      busy.insert(engine);
    } else {
      busy.erase(engine);
    }
  }
  template <class T>
  T get(T fakeHost::*field) {
    std::lock_guard lk(m);
    return this->*field;
  }

  std::mutex m;
  std::map<std::string, std::vector<agent::Row>> held;
  std::map<std::string, std::vector<agent::Row>> measured;
  std::set<std::string> busy;
  std::set<std::string> missing;
  base::Status dirs;
  std::map<std::string, std::deque<updateScript>> scripts;
  base::Context updateCtx;
  int updates = 0;
  int measures = 0;
  int measureOnes = 0;
  int forced = 0;
  int emits = 0;
  int sends = 0;
  std::vector<std::string> logs;
  std::vector<std::pair<std::string, std::string>> sent;
  base::Status sendErr;
};

class EngineUpdates : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  // A fresh coordinator over a fresh host and clock.
  void reset() {
    TearDown();
    host.reset();
    clock = std::make_unique<base::FakeClock>();
    host = std::make_unique<fakeHost>();
    host->setInstalled("claude", "1.0");
    host->setInstalled("codex", "0.9");
    up = std::make_unique<engineUpdates>(*host, base::Context::Background(),
                                         updateSettings{.clock = clock.get()});
    host->coord = up.get();
  }
  void TearDown() override {
    if (host) host->release.Close();
    up.reset();
  }

  std::vector<std::string> logs() { return host->get(&fakeHost::logs); }
  // Waits until `n` timers wait on the clock (a task has reached its timed wait).
  void waiters(size_t n) { ASSERT_TRUE(clock->WaitForWaiters(n)); }

  std::unique_ptr<base::FakeClock> clock;
  std::unique_ptr<fakeHost> host;
  std::unique_ptr<engineUpdates> up;
};

appActionReply refused(std::string error, std::string command = "") {
  return appActionReply{.error = std::move(error), .command = std::move(command)};
}
appActionReply doneAt(std::string version) {
  return appActionReply{.ok = true, .state = "done", .version = std::move(version)};
}
const appActionReply kQueued{.ok = true, .state = "queued"};

TEST(AppActionReply, MembersInOrderEmptyOnesLeftOut) {
  EXPECT_EQ(appActionJSON({}), R"({"ok":false})");
  appActionReply full{.ok = true,
                      .state = "done",
                      .rows = {agent::Row{.ID = "claude_install", .OK = true, .Version = "2.1"}},
                      .version = "2.1",
                      .error = "e",
                      .command = "claude update",
                      .updateError = "timeout",
                      .signingIn = true};
  EXPECT_EQ(
      appActionJSON(full),
      R"({"ok":true,"state":"done","rows":[{"id":"claude_install","ok":true,"version":"2.1"}],)"
      R"("version":"2.1","error":"e","command":"claude update","updateError":"timeout",)"
      R"("signingIn":true})");
}

// Three accepted updates per engine and hour, whatever their outcome; refusals do not count.
TEST_F(EngineUpdates, RateLimitCountsAcceptedUpdatesPerEngine) {
  host->missing.insert("claude");
  EXPECT_EQ(up->request("claude", kFromServer), refused("no_cli"));
  host->missing.clear();
  auto login = up->loginStart("claude");
  ASSERT_TRUE(login.ok);
  EXPECT_EQ(up->request("claude", kFromServer), refused("busy"));
  login.end();

  host->script("claude", {.after = installed("claude", true, "1.1")});
  host->script("claude", {.err = base::Fail(agent::ErrUpdateFailed)});
  host->script("claude", {.after = installed("claude", true, "1.2")});
  EXPECT_EQ(up->request("claude", kFromServer), doneAt("1.1"));
  clock->Advance(1000s);
  EXPECT_EQ(up->request("claude", kFromServer), refused("failed", "claude update"));
  clock->Advance(1000s);
  EXPECT_EQ(up->request("claude", kFromButton), doneAt("1.2"));
  EXPECT_EQ(host->get(&fakeHost::updates), 3);

  EXPECT_EQ(up->request("claude", kFromServer), refused("rate_limited"));
  EXPECT_TRUE(up->view().updateFailed.empty()) << "the service's refusal is not remembered";
  EXPECT_EQ(up->request("codex", kFromServer), doneAt("2.0"));

  // From the button the refusal shows the manual command, but not as the status's error.
  const int emits = host->get(&fakeHost::emits);
  EXPECT_EQ(up->request("claude", kFromButton), refused("rate_limited"));
  EXPECT_EQ(host->get(&fakeHost::emits), emits + 1);
  EXPECT_EQ(up->view().updateFailed,
            (std::map<std::string, std::string>{{"claude", "claude update"}}));
  EXPECT_EQ(up->status("claude").updateError, "");
  EXPECT_EQ(host->get(&fakeHost::updates), 4);
  EXPECT_THAT(logs(), Contains("엔진 업데이트 claude: rate_limited (button)"));

  // An hour after the first, one more is accepted, which forgets the remembered refusal.
  clock->Advance(1600s);
  EXPECT_EQ(up->view().updateFailed.size(), 1u);
  EXPECT_EQ(up->request("claude", kFromServer), doneAt("2.0"));
  EXPECT_TRUE(up->view().updateFailed.empty());
  EXPECT_EQ(up->request("claude", kFromServer), refused("rate_limited"));
}

TEST_F(EngineUpdates, MissingEngineFromTheButtonMeasuresEveryEngineAgain) {
  host->missing.insert("claude");
  EXPECT_EQ(up->request("claude", kFromButton), refused("no_cli"));
  EXPECT_EQ(host->get(&fakeHost::forced), 1);
  EXPECT_EQ(up->request("claude", kFromServer), refused("no_cli"));
  EXPECT_EQ(host->get(&fakeHost::forced), 1);
  EXPECT_THAT(logs(), Contains("엔진 업데이트 claude: no_cli (server)"));
  EXPECT_EQ(up->request("gemini", kFromServer), refused("unsupported"));
}

// An update asked for while a run of its engine is active is answered `queued` at once, waits
// for the run (which may proceed past hold) and reaches the service through engines_state.
TEST_F(EngineUpdates, UpdateWaitsForTheRunOfItsEngine) {
  host->setBusy("claude", true);
  EXPECT_EQ(up->request("claude", kFromServer), kQueued);
  EXPECT_THAT(logs(),
              Contains("엔진 업데이트 claude: 도는 실행 · 로그인이 끝나기를 기다림 (server)"));
  EXPECT_TRUE(up->updating("claude"));
  EXPECT_TRUE(up->active());
  EXPECT_TRUE(up->running().empty());
  EXPECT_EQ(up->view().updating, std::vector<std::string>{"claude"});
  EXPECT_EQ(up->status("claude").state, "queued");
  EXPECT_EQ(up->request("claude", kFromButton), refused("busy"));
  EXPECT_FALSE(up->loginStart("claude").ok);
  base::Latch stop;
  EXPECT_EQ(up->hold("claude", stop), "") << "a run proceeds past a queued update";

  up->runEnded("claude");  // another run of the engine is still going
  EXPECT_EQ(host->get(&fakeHost::updates), 0);
  host->setBusy("claude", false);
  up->runEnded("claude");
  ASSERT_TRUE(Eventually([&] { return !up->updating("claude"); }));
  EXPECT_EQ(host->get(&fakeHost::updates), 1);
  EXPECT_EQ(up->swapOf("claude"), 2u);
  EXPECT_TRUE(Eventually([&] { return host->get(&fakeHost::sends) == 1; }));
  EXPECT_EQ(up->status("claude").version, "2.0");
  EXPECT_TRUE(host->get(&fakeHost::sent).empty());
}

// A queued update has queueMax from its acceptance when a run is in the way; at its end the
// update starts when nothing is in the way any more, else it is dropped as `timeout`.
TEST_F(EngineUpdates, QueueTimeOver) {
  struct testCase {
    std::string name;
    bool runStillGoing;
  };
  for (const auto& tc :
       {testCase{"run outlasts the queue", true}, testCase{"run ended unnoticed", false}}) {
    SCOPED_TRACE(tc.name);
    reset();
    host->setBusy("claude", true);
    ASSERT_EQ(up->request("claude", kFromServer), kQueued);
    clock->Advance(599s);
    EXPECT_TRUE(up->updating("claude"));
    host->setBusy("claude", tc.runStillGoing);
    clock->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return !up->updating("claude"); }));
    if (tc.runStillGoing) {
      EXPECT_EQ(host->get(&fakeHost::updates), 0);
      // The line is logged once the update has left the queue.
      EXPECT_TRUE(Eventually([&] {
        return std::ranges::count(logs(),
                                  "엔진 업데이트 claude: 실행 · 로그인이 끝나지 않아 취소") == 1;
      }));
      EXPECT_EQ(up->view().updateFailed["claude"], "claude update");
      EXPECT_EQ(up->status("claude").updateError, "timeout");
      EXPECT_EQ(host->get(&fakeHost::sends), 0) << "a dropped update answers nobody";
    } else {
      EXPECT_EQ(host->get(&fakeHost::updates), 1);
      EXPECT_EQ(up->status("claude").version, "2.0");
    }
  }
}

// The button cancels a login of its engine and waits killMax for it to return; the end of the
// last login gives the update queueMax and starts it when no run is in the way.
TEST_F(EngineUpdates, LoginsInTheWay) {
  auto login = up->loginStart("claude");
  ASSERT_TRUE(login.ok);
  EXPECT_EQ(up->status("claude").signingIn, true);
  EXPECT_EQ(up->request("claude", kFromServer), refused("busy"));
  EXPECT_FALSE(login.ctx.Done());
  EXPECT_EQ(up->request("claude", kFromButton), kQueued);
  EXPECT_TRUE(login.ctx.Done()) << "the update cancels the login";
  EXPECT_TRUE(up->loginStart("codex").ok) << "other engines' logins go on";
  clock->Advance(9s);
  EXPECT_EQ(host->get(&fakeHost::updates), 0);
  login.end();
  ASSERT_TRUE(Eventually([&] { return !up->updating("claude"); }));
  EXPECT_EQ(host->get(&fakeHost::updates), 1);
  login.end();  // a second call changes nothing

  // A login that does not return within killMax: the update is dropped.
  auto stuck = up->loginStart("claude");
  ASSERT_TRUE(stuck.ok);
  EXPECT_EQ(up->request("claude", kFromButton), kQueued);
  clock->Advance(10s);
  ASSERT_TRUE(Eventually([&] { return !up->updating("claude"); }));
  EXPECT_EQ(host->get(&fakeHost::updates), 1);
  EXPECT_EQ(up->status("claude").updateError, "timeout");
  stuck.end();

  // A run that starts meanwhile: the login's end gives the update queueMax from then on.
  auto third = up->loginStart("claude");
  ASSERT_TRUE(third.ok);
  EXPECT_EQ(up->request("claude", kFromButton), kQueued);
  clock->Advance(5s);
  host->setBusy("claude", true);
  third.end();
  clock->Advance(10s);
  EXPECT_TRUE(up->updating("claude")) << "no longer on the logins' short queue time";
  clock->Advance(589s);
  EXPECT_TRUE(up->updating("claude"));
  clock->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return !up->updating("claude"); }));
  EXPECT_EQ(host->get(&fakeHost::updates), 1);
}

// A run that starts while its engine's update runs waits for it: released when the update's
// command returns or the run is stopped; after holdMax the update is cancelled, and when its
// command still has not returned killMax later the run ends with `internal`.
TEST_F(EngineUpdates, RunWaitsForARunningUpdate) {
  host->script("claude", {.hang = true});
  auto req = std::async(std::launch::async, [&] { return up->request("claude", kFromServer); });
  ASSERT_TRUE(Eventually([&] { return host->get(&fakeHost::updates) == 1; }));
  EXPECT_EQ(up->running(), std::vector<std::string>{"claude"});
  EXPECT_EQ(up->swapOf("claude"), 1u);
  base::Latch stop;
  EXPECT_EQ(up->hold("codex", stop), "");

  // Measuring is skipped while the update runs: status shows the rows held before.
  auto st = up->status("claude");
  EXPECT_EQ(st.state, "running");
  EXPECT_EQ(st.version, "1.0");

  auto held = std::async(std::launch::async, [&] { return up->hold("claude", stop); });
  waiters(1);
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
  host->release.Close();
  EXPECT_EQ(held.get(), "");
  EXPECT_EQ(req.get(), doneAt("2.0"));
  EXPECT_EQ(up->swapOf("claude"), 2u);
}

TEST_F(EngineUpdates, HoldCancelsAnUpdateThatTakesTooLong) {
  host->script("claude", {.hang = true});
  auto req = std::async(std::launch::async, [&] { return up->request("claude", kFromServer); });
  ASSERT_TRUE(Eventually([&] { return host->get(&fakeHost::updates) == 1; }));
  base::Latch stop;
  auto held = std::async(std::launch::async, [&] { return up->hold("claude", stop); });
  waiters(1);
  clock->Advance(299s);
  EXPECT_FALSE(host->get(&fakeHost::updateCtx).Done());
  clock->Advance(1s);
  EXPECT_EQ(held.get(), "") << "the cancelled command returned";
  EXPECT_EQ(req.get(), refused("timeout", "claude update"));
  EXPECT_THAT(logs(), Contains("엔진 업데이트 claude: timeout (300초)"));
  EXPECT_EQ(up->status("claude").updateError, "timeout");
}

TEST_F(EngineUpdates, HoldEndsTheRunWhenTheUpdateDoesNotGoAway) {
  host->script("claude", {.err = base::Fail(agent::ErrUpdateFailed), .deaf = true});
  auto req = std::async(std::launch::async, [&] { return up->request("claude", kFromServer); });
  ASSERT_TRUE(Eventually([&] { return host->get(&fakeHost::updates) == 1; }));
  base::Latch stop;
  auto first = std::async(std::launch::async, [&] { return up->hold("claude", stop); });
  waiters(1);
  clock->Advance(300s);
  waiters(1);
  EXPECT_TRUE(host->get(&fakeHost::updateCtx).Done());
  clock->Advance(10s);
  EXPECT_EQ(first.get(), "internal");
  EXPECT_THAT(logs(), Contains("엔진 업데이트 claude: 껐지만 없어지지 않아 새 실행을 끝냄"));

  // A later run waits only killMax: the update was cancelled already.
  auto second = std::async(std::launch::async, [&] { return up->hold("claude", stop); });
  waiters(1);
  clock->Advance(10s);
  EXPECT_EQ(second.get(), "internal");

  // A run stopped while it waits is let go at once.
  base::Latch stopped;
  auto third = std::async(std::launch::async, [&] { return up->hold("claude", stopped); });
  waiters(1);
  stopped.Close();
  EXPECT_EQ(third.get(), "");

  host->release.Close();
  EXPECT_EQ(req.get(), refused("timeout", "claude update"));
}

// What a finished update command becomes.
TEST_F(EngineUpdates, OutcomesOfTheCommand) {
  struct testCase {
    std::string name;
    base::Status dirs;
    updateScript script;
    appActionReply want;
    bool measuredTwice = false;
  };
  const std::vector<testCase> cases = {
      {"new version confirmed", {}, {.report = "Updated to 2.0"}, doneAt("2.0")},
      {"executable gone", {}, {.err = base::Fail(agent::ErrNoCLI)}, refused("no_cli")},
      {"command timed out",
       {},
       {.err = base::Fail(agent::ErrUpdateTimeout)},
       refused("timeout", "claude update")},
      {"command failed",
       {},
       {.err = base::Fail(agent::ErrUpdateFailed)},
       refused("failed", "claude update")},
      {"no version read after it",
       {},
       {.after = installed("claude", std::nullopt, "")},
       refused("failed", "claude update"),
       true},
      {"install row not confirmed",
       {},
       {.after = installed("claude", false, "2.0")},
       refused("failed", "claude update")},
      {"engine folders cannot be made",
       base::Fail("read-only"),
       {},
       refused("failed", "claude update")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    reset();
    host->dirs = tc.dirs;
    host->script("claude", tc.script);
    EXPECT_EQ(up->request("claude", kFromButton), tc.want);
    EXPECT_EQ(host->get(&fakeHost::updates), tc.dirs ? 1 : 0);
    EXPECT_EQ(host->get(&fakeHost::measures), tc.measuredTwice ? 2 : 1);
    EXPECT_EQ(std::ranges::count(logs(), "엔진 업데이트 claude: 새 버전을 못 읽어 한 번 더 잼"),
              tc.measuredTwice ? 1 : 0);
    const std::string what = tc.want.ok ? "done 2.0" : tc.want.error;
    EXPECT_THAT(logs(), Contains("엔진 업데이트 claude: " + what + " (0초)"));
    if (!tc.script.report.empty()) {
      EXPECT_THAT(logs(), Contains("엔진 업데이트 claude: 출력 끝: " + tc.script.report));
    }
    // The service hears of it after the reply.
    EXPECT_TRUE(Eventually([&] { return host->get(&fakeHost::sends) == 1; }));
    // A failure with a manual command is remembered for the window and the status.
    auto failed = up->view().updateFailed;
    EXPECT_EQ(failed.contains("claude"), !tc.want.command.empty());
    EXPECT_EQ(up->status("claude").updateError, tc.want.command.empty() ? "" : tc.want.error);
    EXPECT_FALSE(up->active());
  }
}

// A remembered failure lasts until failKeep has passed or the engine's version changes.
TEST_F(EngineUpdates, FailuresAreForgotten) {
  host->script("claude", {.err = base::Fail(agent::ErrUpdateFailed)});
  host->script("codex", {.err = base::Fail(agent::ErrUpdateFailed)});
  ASSERT_EQ(up->request("claude", kFromButton).error, "failed");
  ASSERT_EQ(up->request("codex", kFromButton).error, "failed");
  EXPECT_EQ(up->view().updateFailed.size(), 2u);

  host->setInstalled("codex", "1.0");  // updated by hand meanwhile
  EXPECT_EQ(up->view().updateFailed,
            (std::map<std::string, std::string>{{"claude", "claude update"}}));

  const int emits = host->get(&fakeHost::emits);
  clock->Advance(3599s);
  EXPECT_EQ(up->status("claude").updateError, "failed");
  clock->Advance(1s);
  EXPECT_TRUE(Eventually([&] { return host->get(&fakeHost::emits) > emits; }));
  EXPECT_TRUE(up->view().updateFailed.empty());
  EXPECT_EQ(up->status("claude").updateError, "");
}

// Stopping the application while an update runs waits at most stopWait; the update then ends
// as the command does.
TEST_F(EngineUpdates, StopWhileAnUpdateRuns) {
  struct testCase {
    std::string name;
    base::Status commandEnd;
    appActionReply want;
    std::string line;
  };
  const std::vector<testCase> cases = {
      {"command fails", base::Fail(agent::ErrUpdateFailed), refused("failed"),
       "엔진 업데이트 claude: 앱이 끝나 멈춤"},
      {"command succeeds",
       {},
       appActionReply{.ok = true, .state = "running"},
       "엔진 업데이트 claude: 명령은 끝났고 앱이 끝나 확인하지 못함 (5초)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    reset();
    host->setBusy("codex", true);
    ASSERT_EQ(up->request("codex", kFromServer), kQueued);
    host->script("claude", {.err = tc.commandEnd, .deaf = true});
    auto req = std::async(std::launch::async, [&] { return up->request("claude", kFromServer); });
    ASSERT_TRUE(Eventually([&] { return host->get(&fakeHost::updates) == 1; }));

    auto stopping = std::async(std::launch::async, [&] { up->stop(); });
    // The queued update's timer is stopped before the updates are cancelled, so the one timer
    // left then is stop's limit.
    ASSERT_TRUE(Eventually(
        [&] { return host->get(&fakeHost::updateCtx).Done() && clock->Waiters() == 1; }));
    EXPECT_FALSE(up->updating("codex")) << "a queued update is dropped";
    clock->Advance(5s);
    stopping.get();

    EXPECT_EQ(up->request("codex", kFromServer), refused("failed"));
    EXPECT_EQ(up->status("codex"), refused("failed"));
    host->release.Close();
    EXPECT_EQ(req.get(), tc.want);
    EXPECT_THAT(logs(), Contains(tc.line));
    EXPECT_EQ(host->get(&fakeHost::sends), 0) << "nothing is sent once the app has ended";
    host->setBusy("codex", false);
    up->runEnded("codex");
    EXPECT_EQ(host->get(&fakeHost::updates), 1);
  }
}

TEST_F(EngineUpdates, AppActions) {
  struct testCase {
    std::string name;
    link::ServerMsg msg;
    std::string answer;  // empty: none is sent
  };
  const std::vector<testCase> cases = {
      {"no id", {.Engine = "claude", .Action = "status"}, ""},
      {"unknown action",
       {.ID = "a1", .Engine = "claude", .Action = "restart"},
       R"({"ok":false,"error":"unsupported"})"},
      {"unknown engine",
       {.ID = "a2", .Engine = "gemini", .Action = "status"},
       R"({"ok":false,"error":"unsupported"})"},
      {"status",
       {.ID = "a3", .Engine = "claude", .Action = "status"},
       R"({"ok":true,"state":"done","rows":[{"id":"claude_install","ok":true,"version":"1.0"},)"
       R"({"id":"claude_login","ok":true}],"version":"1.0"})"},
      {"update",
       {.ID = "a4", .Engine = "codex", .Action = "update"},
       R"({"ok":true,"state":"done","version":"2.0"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    reset();
    up->appAction(tc.msg);
    auto sent = host->get(&fakeHost::sent);
    if (tc.answer.empty()) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(host->get(&fakeHost::measureOnes), 0);
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].first, tc.msg.ID);
      EXPECT_EQ(sent[0].second, tc.answer);
    }
  }

  host->sendErr = base::Fail("링크 없음");
  up->appAction({.ID = "a5", .Engine = "claude", .Action = "status"});
  EXPECT_THAT(logs(), Contains("앱 동작 답을 보내지 못함: 링크 없음"));
}

}  // namespace
}  // namespace pelmora::cmd
