// The chat manager with everything real around it: the link client against the development
// service, the engine layer's run manager and the stand-in `claude`, in a temporary home.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/engine_fixture.h"
#include "internal/agent/paths.h"
#include "internal/agent/runner.h"
#include "internal/agent/summary.h"
#include "internal/appchat/link_test_env.h"
#include "internal/appchat/manager.h"
#include "internal/appchat/manager_env.h"
#include "internal/appchat/runner.h"
#include "internal/appchat/store.h"
#include "internal/base/context.h"
#include "internal/base/task_group.h"
#include "internal/link/client.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/engine_standins.h"
#include "internal/testkit/files.h"
#include "internal/testkit/wait.h"

namespace pelmora::appchat {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testkit::EngineAnswer;
using testkit::EngineLine;
namespace claude = agent::testing::claude;
using testing::Kinds;
using testing::ToolResult;
using testing::ToolUse;

class ManagerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    appDir_ = home_.Sub("home/Library/Application Support/Pelmora/App");
    auto runner = std::make_shared<agent::Runner>();
    runner->Sys = home_.MakeSys();
    runner->Paths = agent::NewPaths(appDir_);
    runner->Probe = home_.MakeProber();
    runner->Log = [this](const std::string& line) { journal_.add("log " + line); };
    runner->KillAfter = 300ms;
    runner_ = runner;

    client_ = std::make_shared<link::Client>();
    client_->URL = svc_.WebSocketURL();
    client_->Token = "tok";
    client_->Version = "1.0.0";
    client_->OS = "darwin";
    client_->MinBackoff = 5ms;
    client_->MaxBackoff = 20ms;
    client_->Log = [this](std::string_view line) { journal_.add("log " + std::string(line)); };
  }

  // The manager, wired to the link as the app core wires it, and the link started.
  Manager& start(base::Duration tokenWait = {}) {
    m_ = New(
        Options{.Dir = appDir_ + "/chats",
                .Link = client_,
                .Runner = EngineRunner(runner_),
                .Lang = [] { return std::string("ko"); },
                .Log = [this](std::string_view l) { journal_.add("log " + std::string(l)); },
                .Emit =
                    [this](std::string_view name, std::string_view value) {
                      journal_.add("emit " + std::string(name) + " " + std::string(value));
                    },
                .Ended = [this](const End& e) { journal_.add("ended " + testing::formatEnd(e)); },
                .TokenWait = tokenWait});
    Manager* m = m_.get();
    client_->OnMessage = [m](link::ServerMsg msg) { m->OnServer(msg); };
    client_->OnDown = [m] { m->Down(); };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    tasks_.Go([c = client_, ctx] { (void)c->Run(ctx); });
    return *m_;
  }

  void TearDown() override {
    if (cancel_) (*cancel_)();
    tasks_.Wait();
    m_.reset();
    EXPECT_THAT(home_.Refused(), IsEmpty());
    home_.ExpectNothingLeft("claude");
  }

  std::optional<Chat> chat(const std::string& id) {
    auto c = store(appDir_ + "/chats").load(id);
    if (!c) return std::nullopt;
    return *c;
  }

  // The service holds exactly the chat's items, each once, and knows the run is over.
  bool serviceHoldsAll(const std::string& id) {
    return testing::ServiceDiff(svc_, appDir_ + "/chats", id).empty();
  }

  // The token reached no file of the app folder and no log line.
  void expectTokenNowhere(const std::string& token) {
    ASSERT_FALSE(token.empty());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(appDir_)) {
      if (!entry.is_regular_file()) continue;
      auto text = testkit::ReadText(entry.path().string());
      EXPECT_THAT(text.value_or(""), Not(HasSubstr(token))) << entry.path();
    }
    for (const auto& line : journal_.all()) EXPECT_THAT(line, Not(HasSubstr(token)));
  }

  // No run of eight characters of `tok` in the chats' files, the uploads, the window's events
  // or the log, nor in any file of the app folder.
  void expectNoPieceOf(const std::string& tok, const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      EXPECT_EQ(tokenRun(testkit::ReadText(appDir_ + "/chats/" + id + ".json").value_or(""), tok),
                "")
          << id;
    }
    size_t puts = 0;
    for (const auto& f : svc_.Frames()) {
      if (f.kind != "chat_put") continue;
      ++puts;
      EXPECT_EQ(tokenRun(f.data, tok), "");
    }
    EXPECT_GT(puts, 0u);
    for (const std::string& line : journal_.all()) EXPECT_EQ(tokenRun(line, tok), "") << line;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(appDir_)) {
      if (!entry.is_regular_file()) continue;
      auto text = testkit::ReadText(entry.path().string()).value_or("");
      EXPECT_EQ(tokenRun(text, tok), "") << entry.path();
    }
  }

  // The first run of eight or more characters of `token` that `text` holds; empty when none.
  static std::string tokenRun(std::string_view text, std::string_view token) {
    for (size_t at = 0; at + 8 <= token.size(); ++at) {
      if (text.find(token.substr(at, 8)) != std::string_view::npos)
        return std::string(token.substr(at, 8));
    }
    return "";
  }

  agent::testing::EngineHome home_;
  testkit::DevService svc_{{.token = "tok", .boot_id = "boot-1", .run_memo = "짧게 답하기"}};
  std::string appDir_;
  std::shared_ptr<agent::Runner> runner_;
  std::shared_ptr<link::Client> client_;
  testing::Journal journal_;
  base::TaskGroup tasks_;
  std::optional<base::CancelFunc> cancel_;
  std::shared_ptr<Manager> m_;
};

// A prompt from the window, run on the stand-in engine under a token from the service: the chat
// keeps the prompt, the replies and the closed tool steps; the service gets every item once,
// the end of the run with its counts, and the token goes nowhere but to the engine.
TEST_F(ManagerLinkTest, APromptRunsOnTheEngineUnderARunToken) {
  home_.engines().Answer("claude", EngineAnswer{.lines = {
                                                    {.out = claude::Text("먼저 열어 ")},
                                                    {.out = claude::Text("볼게요.")},
                                                    {.out = ToolUse("chrome_navigate")},
                                                    {.out = ToolResult(false)},
                                                    {.out = ToolUse("chrome_click_element")},
                                                    {.out = ToolResult(true)},
                                                    {.out = claude::Text("끝.")},
                                                    {.out = claude::kEnd},
                                                }});
  Manager& m = start();
  auto id = m.Send(SendReq{.Engine = "claude", .Text = "장바구니에 넣어 줘"});
  ASSERT_TRUE(id) << id.error().Text();

  auto ends = svc_.WaitForRunEnds(1);
  ASSERT_EQ(ends.size(), 1u);
  ASSERT_TRUE(testkit::Eventually([&] { return serviceHoldsAll(*id); }, 30s));

  auto tokens = svc_.RunTokens();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(ends[0].run_id, tokens[0].run_id);
  EXPECT_EQ(ends[0].usage, R"({"in":1,"cw":2,"cr":3,"out":4})");
  EXPECT_EQ(tokens[0].active, std::vector<std::string>{tokens[0].run_id});
  EXPECT_EQ(tokens[0].chat, *id);
  EXPECT_EQ(tokens[0].engine, "claude");
  EXPECT_EQ(tokens[0].files, "");
  ASSERT_EQ(tokens[0].tokens.size(), 1u);
  const std::string token = tokens[0].tokens[0];

  auto c = chat(*id);
  ASSERT_TRUE(c);
  EXPECT_THAT(Kinds(c->Items),
              ElementsAre("user", "assistant", "tool:ok", "tool:failed", "assistant"));
  EXPECT_EQ(c->Items[0].Text, "장바구니에 넣어 줘");
  EXPECT_EQ(c->Items[1].Text, "먼저 열어 볼게요.");
  EXPECT_EQ(c->Items[2].Name, "chrome_navigate");
  EXPECT_EQ(c->Items[4].Text, "끝.");
  EXPECT_FALSE(c->Session.empty());
  EXPECT_THAT(svc_.ChatPutConflicts(), IsEmpty());
  EXPECT_THAT(svc_.ChatPutResends(), IsEmpty());
  EXPECT_THAT(journal_.with("ended "), ElementsAre(*id + " claude code= title=장바구니에 넣어 줘"));

  // The engine got the token in its environment, and the memo beside its instructions.
  auto calls = home_.engines().Calls("claude");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Getenv("PELMORA_RUN_TOKEN"), token);
  expectTokenNowhere(token);
  EXPECT_FALSE(m.Busy());
}

// The link drops while the engine works: the run goes on, and its chat reaches the service in
// full at the next `ready`, nothing sent twice over a connection that had it.
TEST_F(ManagerLinkTest, TheLinkDropsMidRun) {
  home_.engines().Answer("claude", EngineAnswer{.lines = {
                                                    {.out = claude::Text("열어 볼게요.")},
                                                    {.out = ToolUse("chrome_navigate")},
                                                    {.pause_ms = 3000, .out = ToolResult(false)},
                                                    {.out = claude::Text("다 됐어요.")},
                                                    {.out = claude::kEnd},
                                                }});
  Manager& m = start();
  auto id = m.Send(SendReq{.Engine = "claude", .Text = "열어 줘"});
  ASSERT_TRUE(id);
  // At the tool step the prompt and the first reply went up; then the connection goes.
  ASSERT_TRUE(svc_.WaitForChatItems(*id, 2));
  ASSERT_TRUE(svc_.Drop());
  ASSERT_TRUE(svc_.WaitForConnections(2));

  auto ends = svc_.WaitForRunEnds(1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].conn, 2u);
  ASSERT_TRUE(testkit::Eventually([&] { return serviceHoldsAll(*id); }, 30s));
  EXPECT_THAT(Kinds(chat(*id)->Items), ElementsAre("user", "assistant", "tool:ok", "assistant"));
  EXPECT_THAT(svc_.ChatPutConflicts(), IsEmpty());
  EXPECT_THAT(svc_.ChatPutResends(), IsEmpty());
  EXPECT_EQ(svc_.RunTokens().size(), 1u);
  expectTokenNowhere(svc_.RunTokens()[0].tokens.at(0));
}

// The service comes back with a new boot id while the engine works: the token is void, so the
// run ends with `server_restarted` and the token is given back.
TEST_F(ManagerLinkTest, AServiceRestartEndsTheRun) {
  home_.engines().Answer("claude",
                         EngineAnswer{.on_sigint = testkit::EngineSignalAnswer{.exit_code = 130},
                                      .lines = {{.out = claude::Text("열어 볼게요.")},
                                                {.out = ToolUse("chrome_navigate")}},
                                      .hang = true});
  Manager& m = start();
  auto id = m.Send(SendReq{.Engine = "claude", .Text = "열어 줘"});
  ASSERT_TRUE(id);
  ASSERT_TRUE(svc_.WaitForChatItems(*id, 2));
  svc_.NewBootID();
  ASSERT_TRUE(svc_.Drop());

  auto ends = svc_.WaitForRunEnds(1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].run_id, svc_.RunTokens().at(0).run_id);
  ASSERT_TRUE(testkit::Eventually([&] { return serviceHoldsAll(*id); }, 30s));
  EXPECT_THAT(Kinds(chat(*id)->Items),
              ElementsAre("user", "assistant", "tool:failed", "error:server_restarted"));
  EXPECT_THAT(journal_.with("ended "),
              ElementsAre(*id + " claude code=server_restarted title=열어 줘 failed"));
}

// An engine that prints the run token it was given: the token reaches neither the chat file,
// nor an upload, nor the window; the chat keeps the text with the token hidden.
TEST_F(ManagerLinkTest, AnEngineThatPrintsItsTokenLeavesItOutOfTheChat) {
  home_.engines().Answer("claude",
                         EngineAnswer{.lines = {
                                          {.out = claude::Text("토큰: ")},
                                          {.out = claude::Text("${env:PELMORA_RUN_TOKEN}")},
                                          {.out = ToolUse("chrome_navigate")},
                                          {.out = ToolResult(false)},
                                          {.out = claude::Text("다시 ${env:PELMORA_RUN_TOKEN} 끝")},
                                          {.out = claude::kEnd},
                                      }});
  Manager& m = start();
  auto id = m.Send(SendReq{.Engine = "claude", .Text = "토큰을 보여 줘"});
  ASSERT_TRUE(id);
  ASSERT_EQ(svc_.WaitForRunEnds(1).size(), 1u);
  ASSERT_TRUE(testkit::Eventually([&] { return serviceHoldsAll(*id); }, 30s));

  const std::string token = svc_.RunTokens().at(0).tokens.at(0);
  auto c = chat(*id);
  ASSERT_TRUE(c);
  EXPECT_THAT(Kinds(c->Items), ElementsAre("user", "assistant", "tool:ok", "assistant"));
  EXPECT_EQ(c->Items[1].Text, "토큰: <token>");
  EXPECT_EQ(c->Items[3].Text, "다시 <token> 끝");
  expectTokenNowhere(token);
  for (const auto& f : svc_.Frames()) {
    if (f.kind == "chat_put") {
      EXPECT_THAT(f.data, Not(HasSubstr(token)));
    }
  }
  for (const auto& e : journal_.with("emit ")) EXPECT_THAT(e, Not(HasSubstr(token)));
}

// An engine that writes its run token into whatever it hands back, where a summary, a detail
// or an upload cuts the text short: no run of eight characters of the token reaches the chat
// file, an upload, the window or the log, and every text reads as if the engine had written
// "<token>" in its place. Claude Code and Codex, through their own parsers.
TEST_F(ManagerLinkTest, NoPieceOfTheTokenSurvivesACut) {
  const std::string tok = "rt-Qm9vYmFyQmF6UXV4MTIzNDU";
  auto pad = [](size_t n) { return std::string(n, 'a'); };
  auto hidden = [&](std::string s) {
    for (size_t at = s.find(tok); at != std::string::npos; at = s.find(tok, at)) {
      s.replace(at, tok.size(), "<token>");
    }
    return s;
  };
  // The token at the start, across the cut (its first bytes kept, the rest cut off) and at the
  // end of a text longer than `limit`.
  auto placed = [&](size_t limit) {
    return std::vector<std::string>{tok + pad(limit + 20), pad(limit - 10) + tok + pad(20),
                                    pad(limit - 5) + tok};
  };
  struct Step {
    std::string name;  // shown name
    std::string args;  // JSON object
  };
  std::vector<Step> steps = {
      // The texts of the reports that found this.
      {"desktop_act", R"({"action":"type","label":"Paste this into the box: )" + tok + R"("})"},
      {"desktop_app", R"({"action":"launch","app":"my session key is )" + tok + R"("})"},
      {"chrome_navigate", R"({"url":"shop.example.com/account/login/session?key=)" + tok + R"("})"},
  };
  for (const std::string& t : placed(40)) {
    steps.push_back({"desktop_act", R"({"action":"click","label":")" + t + R"("})"});
    steps.push_back({"chrome_computer", R"({"action":"click","label":")" + t + R"("})"});
    steps.push_back({"chrome_click_element", R"({"label":")" + t + R"("})"});
    steps.push_back({"chrome_fill_or_select", R"({"label":")" + t + R"("})"});
    steps.push_back({"desktop_act", R"({"action":"select","label":")" + t + R"("})"});
    steps.push_back({"desktop_app", R"({"action":"close","app":")" + t + R"("})"});
    steps.push_back({"desktop_find", R"({"app":")" + t + R"("})"});
    steps.push_back({"desktop_snapshot", R"({"app":")" + t + R"("})"});
    steps.push_back({"desktop_screenshot", R"({"app":")" + t + R"("})"});
    steps.push_back({"chrome_select_browser", R"({"browser":")" + t + R"("})"});
  }
  for (const std::string& t : placed(60)) {
    steps.push_back({"chrome_navigate", R"({"url":")" + t + R"("})"});
  }
  steps.push_back({"chrome_navigate", R"({"url":"https://)" + tok + R"(.example.com/"})"});
  // A tool no table knows is shown by its name, which an upload cuts to 100 units and its
  // summary to 300.
  for (const std::string& t : placed(100)) steps.push_back({t, "{}"});
  for (const std::string& t : placed(300)) steps.push_back({t, "{}"});

  std::vector<EngineLine> lines;
  for (const Step& s : steps) {
    lines.push_back(
        {.out =
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"mcp__pelmora__)" +
             s.name + R"(","input":)" + s.args + "}]}}"});
    lines.push_back({.out = ToolResult(false)});
  }
  // Streamed text: the token split across two pieces, and at the cut of an upload's text.
  lines.push_back({.out = claude::Text("key: " + tok.substr(0, 13))});
  lines.push_back({.out = claude::Text(tok.substr(13) + " ok")});
  lines.push_back({.out = ToolUse("chrome_navigate")});
  lines.push_back({.out = ToolResult(false)});
  lines.push_back({.out = claude::Text(pad(49'997) + tok)});
  lines.push_back({.out = claude::kEnd});
  home_.engines().Answer("claude", EngineAnswer{.times = 1, .lines = lines});
  // A failure whose text is cut to 200 characters for its detail.
  home_.engines().Answer(
      "claude", EngineAnswer{.lines = {{.out = claude::Failed("rate limit " + pad(185) + tok)}}});
  // Codex: a tool step, a reply and a failure.
  home_.engines().Answer("codex",
                         EngineAnswer{.prefix = {"exec"},
                                      .times = 1,
                                      .lines = {{.out = agent::testing::codex::Message("CANNOT")},
                                                {.out = agent::testing::codex::kTurnDone}}});
  const std::string codexArgs = R"({"action":"type","label":")" + pad(30) + tok + R"("})";
  home_.engines().Answer(
      "codex",
      EngineAnswer{
          .prefix = {"exec"},
          .lines = {
              {.out =
                   R"({"type":"item.completed","item":{"id":"c1","type":"mcp_tool_call","server":"pelmora","tool":"desktop_act","status":"completed","arguments":)" +
                   codexArgs + "}}"},
              {.out = agent::testing::codex::Message("key " + tok)},
              {.out = R"({"type":"turn.failed","error":{"message":"usage limit )" + pad(185) + tok +
                      R"("}})"},
          }});
  for (int i = 0; i < 3; ++i) svc_.ScriptRunToken({.token = tok});

  Manager& m = start();
  std::vector<std::string> ids;
  for (const char* engine : {"claude", "claude", "codex"}) {
    auto id = m.Send(SendReq{.Engine = engine, .Text = "키를 써 줘"});
    ASSERT_TRUE(id) << id.error().Text();
    ids.push_back(*id);
    ASSERT_EQ(svc_.WaitForRunEnds(ids.size()).size(), ids.size());
  }
  for (const std::string& id : ids) {
    ASSERT_TRUE(testkit::Eventually([&] { return serviceHoldsAll(id); }, 30s)) << id;
  }

  // Every text reads as if the engine had written "<token>".
  auto summary = [&](const std::string& name, const std::string& args) {
    std::string out;
    EXPECT_TRUE(base::json::Visit(hidden(args), [&](const base::json::Value& v) -> base::Status {
      out = agent::toolSummary(hidden(name), &v, "ko");
      return {};
    }));
    return out;
  };
  auto c = chat(ids[0]);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Items.size(), 1 + steps.size() + 3);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Item& item = c->Items[1 + i];
    SCOPED_TRACE(steps[i].name + " " + steps[i].args);
    EXPECT_EQ(item.Name, hidden(steps[i].name));
    EXPECT_EQ(item.Summary, summary(steps[i].name, steps[i].args));
  }
  EXPECT_EQ(c->Items[1].Summary, "입력: Paste this into the box: <token>");
  EXPECT_EQ(c->Items[2].Summary, "my session key is <token> 여는 중");
  EXPECT_EQ(c->Items[3].Summary, "shop.example.com/account/login/session?key=<token> 여는 중");
  EXPECT_EQ(c->Items[1 + steps.size()].Text, "key: <token> ok");
  EXPECT_EQ(c->Items[3 + steps.size()].Text, pad(49'997) + "<token>");
  c = chat(ids[1]);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Items.back().Code, "cli_rate_limited");
  EXPECT_EQ(c->Items.back().Detail, "rate limit " + pad(185) + "<tok…");
  c = chat(ids[2]);
  ASSERT_TRUE(c);
  ASSERT_THAT(Kinds(c->Items),
              ElementsAre("user", "tool:ok", "assistant", "error:cli_rate_limited"));
  EXPECT_EQ(c->Items[1].Summary, "입력: " + pad(30) + "<token>");
  EXPECT_EQ(c->Items[2].Text, "key <token>");
  EXPECT_EQ(c->Items[3].Detail, "usage limit " + pad(185) + "<to…");

  // No piece of it anywhere.
  expectNoPieceOf(tok, ids);
  expectTokenNowhere(tok);
}

// An engine that writes its run token where something joins it again or cuts it off: a
// terminal escape inside it that a detail removes, a failure's text in two blocks, the end of
// the output or a stop inside it, a tool step between its halves. No run of eight characters
// of the token reaches the chat file, an upload, the window or the log; each such piece reads
// "<token>". Claude Code and Codex.
TEST_F(ManagerLinkTest, NoPieceOfTheTokenSurvivesAJoinOrAnEnd) {
  const std::string tok = "rt-Qm9vYmFyQmF6UXV4MTIzNDU";
  const std::string head = tok.substr(0, 12), rest = tok.substr(12);
  std::string escaped;
  for (char ch : tok) escaped += fmt::format("\\u{:04x}", ch);
  // As JSON writes a colour reset and a window title.
  const std::string csi = R"(\u001b[0m)", osc = R"(\u001b]0;x\u0007)";
  struct Case {
    std::string name;
    std::string engine;
    EngineAnswer answer;
    std::vector<std::string> kinds;
    std::vector<std::string> texts;  // each item's text or detail after the prompt's
    bool stop = false;               // stopped by the person once a reply is in
  };
  const std::vector<Case> cases = {
      {"a colour code inside the token of a failure",
       "claude",
       {.lines = {{.out = claude::Failed("rate limit reached " + head + csi + rest)}},
        .exit_code = 1},
       {"user", "error:cli_rate_limited"},
       {"rate limit reached <token>"}},
      {"a window title inside it",
       "claude",
       {.lines = {{.out = claude::Failed("rate limit reached " + head + osc + rest)}},
        .exit_code = 1},
       {"user", "error:cli_rate_limited"},
       {"rate limit reached <token>"}},
      {"a failure in two blocks",
       "claude",
       {.lines =
            {{.out =
                  R"({"type":"assistant","error":"rate_limit","message":{"content":[{"type":"text","text":")" +
                  tok.substr(0, 14) + R"("},{"type":"text","text":")" + tok.substr(14) +
                  R"("}]}})"}},
        .exit_code = 1},
       {"user", "error:cli_rate_limited"},
       {"<token> <token>"}},
      {"the output ends inside the token",
       "claude",
       {.lines = {{.out = claude::Text("key: " + tok.substr(0, 20))}}},
       {"user", "assistant", "error:internal"},
       {"key: <token>", ""}},
      {"a reply with every character of the token escaped",
       "claude",
       {.lines = {{.out = claude::Text("key " + escaped)}, {.out = claude::kEnd}}},
       {"user", "assistant"},
       {"key <token>"}},
      {"a tool step between its halves",
       "claude",
       {.lines = {{.out = claude::Text("a " + head)},
                  {.out = ToolUse("chrome_navigate")},
                  {.out = ToolResult(false)},
                  {.out = claude::Text(rest + " b")},
                  {.out = claude::kEnd}}},
       {"user", "assistant", "tool:ok", "assistant"},
       {"a <token>", "", "<token> b"}},
      {"a stop inside the token",
       "claude",
       {.on_sigint = testkit::EngineSignalAnswer{.exit_code = 130},
        .lines = {{.out = claude::Text("생각 중 ")}, {.out = claude::Text(tok.substr(0, 20))}},
        .hang = true},
       {"user", "assistant"},
       {"생각 중 <token>"},
       true},
      {"a colour code inside the token of a Codex failure",
       "codex",
       {.prefix = {"exec"},
        .lines = {{.out = R"({"type":"turn.failed","error":{"message":"usage limit )" + head + csi +
                          rest + R"("}})"}}},
       {"user", "error:cli_rate_limited"},
       {"usage limit <token>"}},
      {"a colour code inside the token on Codex's standard error",
       "codex",
       {.prefix = {"exec"},
        .lines = {{.err = "ERROR: 429 " + head + "\x1b[0m" + rest}},
        .exit_code = 1},
       {"user", "error:cli_rate_limited"},
       {"ERROR: 429 <token>"}},
  };
  home_.engines().Answer("codex",
                         EngineAnswer{.prefix = {"exec"},
                                      .times = 1,
                                      .lines = {{.out = agent::testing::codex::Message("CANNOT")},
                                                {.out = agent::testing::codex::kTurnDone}}});
  for (Case c : cases) {
    c.answer.times = 1;
    home_.engines().Answer(c.engine, c.answer);
    svc_.ScriptRunToken({.token = tok});
  }

  Manager& m = start();
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = m.Send(SendReq{.Engine = c.engine, .Text = "키를 써 줘"});
    ASSERT_TRUE(id) << id.error().Text();
    ids.push_back(*id);
    if (c.stop) {
      // The window has the first reply; the engine wrote the piece of the token right after it.
      ASSERT_TRUE(testkit::Eventually([&] {
        for (const auto& e : journal_.with("emit ")) {
          if (e.find("생각 중") != std::string::npos) return true;
        }
        return false;
      }));
      m.Stop(*id);
    }
    ASSERT_EQ(svc_.WaitForRunEnds(ids.size()).size(), ids.size());
    ASSERT_TRUE(testkit::Eventually([&] { return serviceHoldsAll(*id); }, 30s));
    auto got = chat(*id);
    ASSERT_TRUE(got);
    EXPECT_EQ(Kinds(got->Items), c.kinds);
    std::vector<std::string> texts;
    for (size_t i = 1; i < got->Items.size(); ++i) {
      const Item& item = got->Items[i];
      texts.push_back(item.Kind == kError ? item.Detail : item.Text);
    }
    EXPECT_EQ(texts, c.texts);
  }
  expectNoPieceOf(tok, ids);
  expectTokenNowhere(tok);
}

// The link never becomes ready within the run's wait: the run ends with `server_not_ready`.
TEST_F(ManagerLinkTest, NoLinkWithinTheTokenWait) {
  svc_.Stall(true);  // connections are taken but never answered with `ready`
  Manager& m = start(300ms);
  auto id = m.Send(SendReq{.Engine = "claude", .Text = "열어 줘"});
  ASSERT_TRUE(id);
  ASSERT_TRUE(m.WaitRunsForTesting(30s));
  EXPECT_THAT(Kinds(chat(*id)->Items), ElementsAre("user", "error:server_not_ready"));
  EXPECT_THAT(svc_.RunTokens(), IsEmpty());
  EXPECT_THAT(svc_.RunEnds(), IsEmpty());
  EXPECT_THAT(home_.engines().Calls("claude"), IsEmpty());
}

}  // namespace
}  // namespace pelmora::appchat
