// Runs: the wait for the link and the token, the service's answers, the engine's events folded
// into the chat, the end of a run, stops, restarts of the service, closing and shutting down.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/appchat/manager.h"
#include "internal/appchat/manager_env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/wait.h"

namespace pelmora::appchat {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Env;
using testing::Grant;
using ::testing::IsEmpty;
using testing::Kinds;
using testing::Prompt;
using testing::Refusal;
using testing::RunEndCall;
using ::testing::StartsWith;
using testing::StoredChat;
using testing::TokenCall;

const agent::Usage kUsage{.In = 1, .CW = 2, .CR = 3, .Out = 4};
const link::RunUsage kRunUsage{.In = 1, .CW = 2, .CR = 3, .Out = 4};

agent::Event Text(std::string t) { return {.Type = "text_delta", .Text = std::move(t)}; }
agent::Event ToolStart(std::string name) {
  return {.Type = "tool_start", .Name = std::move(name), .Summary = "여는 중"};
}
agent::Event ToolEnd(bool ok) { return {.Type = "tool_end", .OK = ok}; }

// A whole run: the events reach the chat, the window and the service; at the end the open tool
// step is closed, the chat saved, and the window, the end report and `run_end` follow in that
// order.
TEST(ManagerRunTest, ARunFromItsEventsToItsEnd) {
  Env e;
  e.grantAll();
  e.ackAll();
  e.ready();
  const std::string id = e.send(Prompt("q"));
  const agent::Spec spec = e.runner->WaitForRun();
  const size_t putsAtStart = e.link->Puts().size();

  e.runner->Session(spec.RunID, "sess-1");
  e.runner->Feed(spec.RunID, Text("Hel"));
  e.runner->Feed(spec.RunID, Text("lo"));
  EXPECT_EQ(e.link->Puts().size(), putsAtStart);  // text pieces are not uploaded one by one
  e.runner->Feed(spec.RunID, ToolStart("chrome_navigate"));
  // A tool step makes the reply before it uploadable, once the chat file holds it: the save a
  // second after the first change sends it.
  EXPECT_EQ(e.link->Puts().size(), putsAtStart);
  e.clock.Advance(1s);
  ASSERT_GT(e.link->Puts().size(), putsAtStart);
  EXPECT_EQ(e.link->Puts().back().From + e.link->Puts().back().Items.size(), 2u);
  e.runner->Feed(spec.RunID, ToolEnd(true));
  e.runner->Feed(spec.RunID, ToolStart("desktop_act"));
  e.journal.clear();
  e.runner->End(spec.RunID, {.Type = "done", .Finished = true, .Usage = kUsage});
  ASSERT_TRUE(e.idle());

  const std::string row = R"({"id":")" + id + R"(","engine":"claude","title":"q","updated":)" +
                          std::to_string(e.nowMs()) + R"(,"running":false})";
  EXPECT_THAT(
      e.journal.all(),
      ElementsAre(R"(emit chat {"chatId":")" + id + R"(","ev":{"type":"tool_end","ok":false}})",
                  "emit chats [" + row + "]", "ended " + id + " claude code= title=q",
                  "run_end " + spec.RunID));
  EXPECT_THAT(e.link->Ends(), ElementsAre(RunEndCall{spec.RunID, kRunUsage}));

  e.clock.Advance(1s);  // what the last answers changed
  auto saved = e.load(id);
  ASSERT_TRUE(saved);
  EXPECT_THAT(Kinds(saved->Items), ElementsAre("user", "assistant", "tool:ok", "tool:failed"));
  EXPECT_EQ(saved->Items[1].Text, "Hello");
  EXPECT_EQ(saved->Items[2].Name, "chrome_navigate");
  EXPECT_EQ(saved->Session, "sess-1");
  // The service holds everything, and that the run is over.
  EXPECT_EQ(saved->Have, 4);
  EXPECT_FALSE(e.link->Puts().back().Running);
  EXPECT_FALSE(e.mgr().Busy());
}

TEST(ManagerRunTest, EventsAreShownAsTheyCome) {
  Env e;
  e.grantAll();
  e.ready();
  const std::string id = e.send(Prompt("q"));
  const agent::Spec spec = e.runner->WaitForRun();
  e.journal.clear();
  e.runner->Feed(spec.RunID, Text("a<b"));
  e.runner->Feed(spec.RunID, ToolStart("chrome_navigate"));
  e.runner->Feed(spec.RunID, ToolEnd(false));
  e.runner->End(spec.RunID, {.Type = "error", .Code = "cli_rate_limited", .Detail = "limit"});
  ASSERT_TRUE(e.idle());
  const std::string pre = R"(emit chat {"chatId":")" + id + R"(","ev":)";
  auto chats = e.journal.with(pre);
  EXPECT_THAT(chats,
              ElementsAre(R"({"type":"text_delta","text":"a\u003cb"}})",
                          R"({"type":"tool_start","name":"chrome_navigate","summary":"여는 중"}})",
                          R"({"type":"tool_end","ok":false}})",
                          R"({"type":"error","code":"cli_rate_limited","detail":"limit"}})"));
  EXPECT_THAT(e.journal.with("ended "),
              ElementsAre(id + " claude code=cli_rate_limited title=q failed"));
  EXPECT_THAT(e.link->Ends(), ElementsAre(RunEndCall{spec.RunID, std::nullopt}));
}

// The link comes up 3 s after the prompt: `run_token` goes at the next look, 100 ms later.
TEST(ManagerRunTest, TheTokenIsAskedForAtTheNextLookAfterTheLinkIsUp) {
  Env e;
  e.flushEvery = 24h;  // the waiting timers are the run's two and the save
  const std::string id = e.send(Prompt("q"));
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(e.clock.WaitForWaiters(3));
    e.clock.Advance(100ms);
  }
  ASSERT_TRUE(e.clock.WaitForWaiters(3));
  EXPECT_THAT(e.link->Tokens(), IsEmpty());
  e.ready();
  EXPECT_THAT(e.link->Tokens(), IsEmpty());
  e.clock.Advance(99ms);
  EXPECT_THAT(e.link->Tokens(), IsEmpty());
  e.clock.Advance(1ms);
  auto token = e.link->WaitForToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->chatId, id);
}

TEST(ManagerRunTest, NoLinkNoToken) {
  struct Case {
    std::string name;
    bool ready;
    bool failSend;
  } cases[] = {{"the link is down the whole wait", false, false},
               {"the request cannot be sent", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    e.link->FailRunToken(c.failSend);
    if (c.ready) e.ready();
    const std::string id = e.send(Prompt("q"));
    if (!c.ready) {
      ASSERT_TRUE(e.clock.WaitForWaiters(3));  // the run's limit and next look, the save
      e.clock.Advance(9999ms);
      EXPECT_TRUE(e.mgr().Busy());
      e.clock.Advance(1ms);
    }
    ASSERT_TRUE(e.idle());
    EXPECT_THAT(Kinds(e.mgr().Open(id)->Items), ElementsAre("user", "error:server_not_ready"));
    EXPECT_THAT(e.journal.with("ended "),
                ElementsAre(id + " claude code=server_not_ready title=q failed"));
    EXPECT_THAT(e.link->Ends(), IsEmpty());
    EXPECT_EQ(e.runner->Runs(), 0u);
  }
}

TEST(ManagerRunTest, RefusedTokens) {
  struct Case {
    link::ServerMsg (*answer)(const std::string& run);
    std::string code;
  } cases[] = {
      {[](const std::string& r) { return Refusal(r, "too_many"); }, "busy"},
      {[](const std::string& r) { return Refusal(r, "device_off"); }, "device_off"},
      {[](const std::string& r) { return Refusal(r, "locked"); }, "locked"},
      {[](const std::string& r) { return Refusal(r, ""); }, "internal"},
      {[](const std::string& r) { return Refusal(r, "quota"); }, "internal"},
      {[](const std::string& r) {
         link::ServerMsg m = Grant(r);
         m.Token.clear();  // ok, but nothing to use
         return m;
       },
       "internal"},
      {[](const std::string& r) {
         link::ServerMsg m = Grant(r);
         m.OK.reset();
         return m;
       },
       "internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Env e;
    Manager* m = &e.mgr();
    e.link->OnRunToken(
        [m, answer = c.answer](const TokenCall& t) { m->OnServer(answer(t.runId)); });
    e.ready();
    const std::string id = e.send(Prompt("q"));
    ASSERT_TRUE(e.idle());
    EXPECT_THAT(Kinds(e.mgr().Open(id)->Items), ElementsAre("user", "error:" + c.code));
    EXPECT_THAT(e.journal.with("ended "),
                ElementsAre(id + " claude code=" + c.code + " title=q failed"));
    EXPECT_THAT(e.link->Ends(), IsEmpty());
    EXPECT_EQ(e.runner->Runs(), 0u);
  }
}

// Stops before the engine starts end the run without an error item; a token the service
// granted is given back whenever the grant came.
TEST(ManagerRunTest, StopsAndLateGrants) {
  {
    SCOPED_TRACE("a stop while waiting for the link");
    Env e;
    const std::string id = e.send(Prompt("q"));
    e.mgr().Stop(id);
    ASSERT_TRUE(e.idle());
    EXPECT_THAT(Kinds(e.mgr().Open(id)->Items), ElementsAre("user"));
    EXPECT_THAT(e.journal.with("ended "), ElementsAre(id + " claude code= title=q stopped"));
    // A grant for it after all: the token goes back at once.
    const std::string runId = e.runner->Stops().at(0);
    e.mgr().OnServer(Grant(runId));
    EXPECT_THAT(e.link->Ends(), ElementsAre(RunEndCall{runId, std::nullopt}));
  }
  {
    SCOPED_TRACE("a grant that waits unread when the stop comes");
    Env e;
    Manager* m = &e.mgr();
    e.link->OnRunToken([m](const TokenCall& t) {
      m->Stop(t.chatId);
      m->OnServer(Grant(t.runId));
    });
    e.ready();
    const std::string chat = e.send(Prompt("q"));
    ASSERT_TRUE(e.idle());
    const std::string runId = e.link->Tokens().at(0).runId;
    EXPECT_THAT(e.link->Ends(), ElementsAre(RunEndCall{runId, std::nullopt}));
    EXPECT_EQ(e.runner->Runs(), 0u);
    EXPECT_THAT(Kinds(e.mgr().Open(chat)->Items), ElementsAre("user"));
  }
  {
    SCOPED_TRACE("a grant after the run gave up");
    Env e;
    e.ready();
    const std::string id = e.send(Prompt("q"));
    const std::string runId = e.link->WaitForToken()->runId;
    e.clock.Advance(10s);
    ASSERT_TRUE(e.idle());
    EXPECT_THAT(Kinds(e.mgr().Open(id)->Items), ElementsAre("user", "error:server_not_ready"));
    EXPECT_THAT(e.link->Ends(), IsEmpty());
    e.mgr().OnServer(Grant(runId));
    EXPECT_THAT(e.link->Ends(), ElementsAre(RunEndCall{runId, std::nullopt}));
  }
  {
    SCOPED_TRACE("answers for runs nobody knows");
    Env e;
    e.mgr().OnServer(Refusal("unknown-run", "too_many"));
    e.mgr().OnServer(Grant("bad id"));
    link::ServerMsg noToken = Grant("r2");
    noToken.Token.clear();
    e.mgr().OnServer(noToken);
    EXPECT_THAT(e.link->Ends(), IsEmpty());
    e.mgr().OnServer(Grant("r3"));
    EXPECT_THAT(e.link->Ends(), ElementsAre(RunEndCall{"r3", std::nullopt}));
  }
  {
    SCOPED_TRACE("a second answer while the first waits is dropped");
    Env e;
    Manager* m = &e.mgr();
    e.link->OnRunToken([m](const TokenCall& t) {
      m->OnServer(Refusal(t.runId, "locked"));
      m->OnServer(Grant(t.runId));
    });
    e.ready();
    const std::string id = e.send(Prompt("q"));
    ASSERT_TRUE(e.idle());
    EXPECT_THAT(Kinds(e.mgr().Open(id)->Items), ElementsAre("user", "error:locked"));
    EXPECT_THAT(e.link->Ends(), IsEmpty());
  }
}

// The person's stop reaches the engine twice: at once and 300 ms later.
TEST(ManagerRunTest, AStopIsSentAgain300msLater) {
  Env e;
  e.runner->ignoreStops = true;
  e.grantAll();
  e.ready();
  const std::string id = e.send(Prompt("q"));
  const agent::Spec spec = e.runner->WaitForRun();
  e.mgr().Stop("unknown");
  e.mgr().Stop(id);
  EXPECT_THAT(e.runner->Stops(), ElementsAre(spec.RunID));
  e.clock.Advance(299ms);
  EXPECT_THAT(e.runner->Stops(), ElementsAre(spec.RunID));
  e.clock.Advance(1ms);
  EXPECT_THAT(e.runner->Stops(), ElementsAre(spec.RunID, spec.RunID));
  e.mgr().Close();
}

// A new boot id ends the runs holding a token with `server_restarted`; a run still waiting for
// the link asks for its token on the new link.
TEST(ManagerRunTest, AServiceRestartEndsRunsThatHoldATokenOnly) {
  Env e;
  e.flushEvery = 24h;
  e.grantAll();
  e.ready("b1");
  const std::string a = e.send(Prompt("a"));
  const agent::Spec specA = e.runner->WaitForRun();
  e.runner->Feed(specA.RunID, ToolStart("chrome_navigate"));

  e.ready("b1");
  e.ready("");
  e.ready("b1");
  EXPECT_TRUE(e.runner->Stops().empty());

  e.mgr().Down();
  const std::string b = e.send(Prompt("b"));
  ASSERT_TRUE(e.clock.WaitForWaiters(3));  // b waits for the link (limit, look, save)
  e.ready("b2");
  ASSERT_TRUE(e.runner->WaitReturned(specA.RunID));
  EXPECT_THAT(e.runner->Stops(), ElementsAre(specA.RunID));
  ASSERT_TRUE(testkit::Eventually([&] { return e.link->Ends().size() == 1; }, 20s));
  EXPECT_THAT(e.link->Ends(), ElementsAre(RunEndCall{specA.RunID, std::nullopt}));
  EXPECT_THAT(Kinds(e.mgr().Open(a)->Items),
              ElementsAre("user", "tool:failed", "error:server_restarted"));
  EXPECT_THAT(e.journal.with("ended " + a),
              ElementsAre(" claude code=server_restarted title=a failed"));

  e.clock.Advance(100ms);
  const agent::Spec specB = e.runner->WaitForRun(2);
  EXPECT_EQ(e.link->Tokens().back().chatId, b);
  EXPECT_EQ(specB.Text, "b");
}

TEST(ManagerRunTest, CloseEndsRunsAsClosedWithoutEndReports) {
  Env e;
  e.runner->ignoreStops = true;
  e.grantAll();
  e.ready();
  const std::string a = e.send(Prompt("a"));
  const agent::Spec specA = e.runner->WaitForRun();
  e.runner->Feed(specA.RunID, Text("partial"));
  const std::string b = e.send(Prompt("b"));
  const agent::Spec specB = e.runner->WaitForRun(2);
  // b's engine already gave its final word.
  e.runner->Feed(specB.RunID, {.Type = "error", .Code = "cli_missing"});
  e.mgr().Stop(b);  // the person's stop first: no reason of the manager's

  e.mgr().Close();
  e.mgr().Close();
  EXPECT_EQ(e.runner->StopAlls(), 2);
  EXPECT_TRUE(e.mgr().Busy());  // the runs have not ended
  EXPECT_TRUE(e.mgr().Send(Prompt("c")).error().Is(kClosed));

  // The runs do not end by themselves: the shutdown gives up waiting and cancels them, having
  // saved what changed.
  e.mgr().Shutdown(50ms);
  EXPECT_THAT(e.logs(), ElementsAre("채팅 실행이 제때 안 끝남"));
  auto savedA = e.load(a);
  ASSERT_TRUE(savedA);
  ASSERT_GE(savedA->Items.size(), 2u);
  EXPECT_EQ(savedA->Items[1].Text, "partial");

  ASSERT_TRUE(e.idle());
  EXPECT_FALSE(e.mgr().Busy());
  EXPECT_THAT(Kinds(e.load(a)->Items), ElementsAre("user", "assistant", "error:app_closed"));
  EXPECT_THAT(Kinds(e.load(b)->Items), ElementsAre("user", "error:cli_missing"));
  EXPECT_THAT(e.journal.with("ended "), IsEmpty());
  EXPECT_EQ(e.link->Ends().size(), 2u);
}

TEST(ManagerRunTest, ShutdownWaitsForRunsThatEnd) {
  Env e;
  e.grantAll();
  e.ready();
  const std::string a = e.send(Prompt("a"));
  e.runner->WaitForRun();
  e.mgr().Shutdown(20s);
  EXPECT_FALSE(e.mgr().Busy());
  EXPECT_THAT(e.logs(), IsEmpty());
  EXPECT_THAT(Kinds(e.load(a)->Items), ElementsAre("user", "error:app_closed"));
}

// Runs whose engine layer ends neither on a stop nor on the end of the context (an engine that
// ignores its signals, an output something else holds open): once the shutdown's wait is over
// the manager closes them itself, before it returns, exactly as a run's own end would (a run
// whose engine's final event came keeps it); what their tasks deliver later changes nothing.
TEST(ManagerRunTest, ShutdownClosesRunsItsEnginesHold) {
  Env e;
  e.runner->ignoreStops = true;
  e.runner->ignoreContext = true;
  e.grantAll();
  e.ackAll();
  e.ready();
  const std::string a = e.send(Prompt("a"));
  const agent::Spec specA = e.runner->WaitForRun();
  e.runner->Feed(specA.RunID, Text("partial"));
  e.runner->Feed(specA.RunID, {.Type = "tool_start", .Name = "chrome_navigate", .Summary = "s"});
  const std::string b = e.send(Prompt("b"));
  const agent::Spec specB = e.runner->WaitForRun(2);
  e.runner->Feed(specB.RunID, {.Type = "error", .Code = "cli_missing"});

  e.mgr().Shutdown(50ms);
  EXPECT_THAT(e.logs(), ElementsAre("채팅 실행이 제때 안 끝남"));
  EXPECT_FALSE(e.mgr().Busy());
  const std::vector<std::string> wantA = {"user", "assistant", "tool:failed", "error:app_closed"};
  const std::vector<std::string> wantB = {"user", "error:cli_missing"};
  EXPECT_EQ(Kinds(e.load(a)->Items), wantA);
  EXPECT_EQ(Kinds(e.load(b)->Items), wantB);
  EXPECT_THAT(e.link->Ends(),
              ::testing::UnorderedElementsAre(RunEndCall{specA.RunID, std::nullopt},
                                              RunEndCall{specB.RunID, std::nullopt}));
  for (const std::string& id : {a, b}) {
    Put last;
    for (const Put& p : e.link->Puts()) {
      if (p.ChatID == id) last = p;
    }
    EXPECT_FALSE(last.Running) << id;
    EXPECT_EQ(last.From + static_cast<int64_t>(last.Items.size()),
              static_cast<int64_t>(e.load(id)->Items.size()))
        << id;
  }
  EXPECT_EQ(testkit::ReadText(e.runsFile).value_or(""), R"({"chats":[],"runs":[]})");
  EXPECT_THAT(e.journal.with("ended "), IsEmpty());

  const size_t puts = e.link->Puts().size();
  const size_t events = e.journal.with("emit ").size();
  e.runner->Session(specA.RunID, "late-session");
  e.runner->Feed(specA.RunID, Text(" and more"));
  e.runner->End(specA.RunID, {.Type = "done", .Finished = true, .Usage = agent::Usage{.Out = 9}});
  e.runner->End(specB.RunID, {.Type = "error", .Code = "internal"});
  ASSERT_TRUE(e.idle());
  EXPECT_EQ(Kinds(e.load(a)->Items), wantA);
  EXPECT_EQ(e.load(a)->Session, "");
  EXPECT_EQ(Kinds(e.load(b)->Items), wantB);
  EXPECT_EQ(e.link->Ends().size(), 2u);
  EXPECT_EQ(e.link->Puts().size(), puts);
  EXPECT_EQ(e.journal.with("emit ").size(), events);
}

TEST(ManagerRunTest, HoldBeforeARun) {
  {
    SCOPED_TRACE("the hold ends the run with its code");
    Env e;
    std::vector<std::string> engines;
    e.hold = [&engines](std::string_view engine, const base::Latch&) {
      engines.emplace_back(engine);
      return std::string("internal");
    };
    e.ready();
    const std::string id = e.send(Prompt("q", "codex"));
    ASSERT_TRUE(e.idle());
    EXPECT_THAT(engines, ElementsAre("codex"));
    EXPECT_THAT(Kinds(e.mgr().Open(id)->Items), ElementsAre("user", "error:internal"));
    EXPECT_THAT(e.link->Tokens(), IsEmpty());
  }
  {
    SCOPED_TRACE("a stop releases the hold and ends the run quietly");
    Env e;
    base::Latch holding;
    e.hold = [&holding](std::string_view, const base::Latch& stop) {
      holding.Close();
      stop.Wait();
      return std::string();
    };
    e.ready();
    const std::string id = e.send(Prompt("q"));
    ASSERT_TRUE(holding.WaitFor(20s));
    e.mgr().Stop(id);
    ASSERT_TRUE(e.idle());
    EXPECT_THAT(Kinds(e.mgr().Open(id)->Items), ElementsAre("user"));
    EXPECT_THAT(e.journal.with("ended "), ElementsAre(id + " claude code= title=q stopped"));
    EXPECT_THAT(e.link->Tokens(), IsEmpty());
  }
}

TEST(ManagerRunTest, BusyAndEngineBusy) {
  Env e;
  EXPECT_FALSE(e.mgr().Busy());
  e.send(Prompt("q", "codex"));
  EXPECT_TRUE(e.mgr().Busy());
  EXPECT_TRUE(e.mgr().EngineBusy("codex"));
  EXPECT_FALSE(e.mgr().EngineBusy("claude"));
}

}  // namespace
}  // namespace pelmora::appchat
