// Runs the built pelmora-devservice and talks to it as the app and a browser would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/task_group.h"
#include "internal/proc/proc.h"
#include "internal/testkit/devservice/test_client.h"
#include "tools/devservice/program.h"

namespace pelmora::testkit {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kLimit = 30s;

TEST(DevServiceProgramTest, HelpDocumentsEveryOption) {
  auto r = proc::Run({.path = DEVSERVICE_PROGRAM, .args = {"--help"}}, {.timeout = kLimit});
  ASSERT_TRUE(r) << base::ErrorText(r);
  EXPECT_TRUE(r->status.Success());
  for (const char* option : {"--port N",
                             "--auto-confirm",
                             "--token T",
                             "--email E",
                             "--latest-version V",
                             "--boot-id B",
                             "--help",
                             "/pair/<code>",
                             "chat_put_ack",
                             "run_token_ack",
                             "/dev/prompt",
                             "/dev/chat/<id>",
                             "/dev/engines",
                             "--quick-delay S",
                             "--quick-hold",
                             "--no-quick-ready",
                             "/dev/quick_finish",
                             "/dev/quick_settings",
                             "/dev/notify_stats",
                             "quick_ready",
                             "space_state"}) {
    EXPECT_THAT(r->out, HasSubstr(option));
  }
}

TEST(DevServiceProgramTest, BadArgumentsExitWithTwoAndTheUsage) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"},
                                        {"--port"},
                                        {"--port", "70000"},
                                        {"--token"},
                                        {"--quick-delay", "-1"},
                                        {"--quick-delay", "soon"}}) {
    auto r = proc::Run({.path = DEVSERVICE_PROGRAM, .args = args}, {.timeout = kLimit});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, 2) << args[0];
    EXPECT_THAT(r->err, HasSubstr("usage: pelmora-devservice")) << args[0];
  }
}

TEST(DevServiceProgramTest, ServesPairingAndTheLinkAndEndsOnASignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Program p({"--port", "0", "--auto-confirm", "--token=tok-e2e", "--email", "e2e@pelmora.test",
               "--latest-version", "2.0.0", "--boot-id", "boot-e2e"});
    ASSERT_TRUE(p.child());
    std::string listening = p.WaitForLine("listening on ");
    ASSERT_THAT(listening, ::testing::StartsWith("listening on http://127.0.0.1:"));
    std::string base = listening.substr(std::string("listening on ").size());

    auto start = HttpDo({.method = "POST", .url = base + "/app/pair/start", .body = "{}"});
    ASSERT_TRUE(start) << base::ErrorText(start);
    ASSERT_EQ(start->status, 200);
    auto doc = base::json::Document::Parse(start->body);
    ASSERT_TRUE(doc);
    std::string poll_token(doc->Root().Member("pollToken")->StringOrEmpty());
    auto poll = HttpDo({.method = "POST",
                        .url = base + "/app/pair/poll",
                        .body = R"({"pollToken":")" + poll_token + R"("})"});
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->body, R"({"status":"confirmed","token":"tok-e2e"})");

    auto ws = TestWsClient::Connect("ws" + base.substr(4) + "/app");
    ASSERT_TRUE(ws) << base::ErrorText(ws);
    ASSERT_TRUE((*ws)->SendText(R"({"t":"hello","token":"tok-e2e","version":"1","os":"darwin"})"));
    auto ready = (*ws)->Read();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->data, R"({"t":"ready","userEmail":"e2e@pelmora.test",)"
                           R"("latestVersion":"2.0.0","bootId":"boot-e2e"})");

    // Chat uploads are acknowledged with the count of items held.
    ASSERT_TRUE(
        (*ws)->SendText(R"({"t":"chat_put","reqId":"q1","chatId":"c1","engine":"claude",)"
                        R"("from":0,"items":[{"kind":"user","text":"hi"}],"running":false})"));
    auto ack = (*ws)->Read();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->data, R"({"t":"chat_put_ack","reqId":"q1","chatId":"c1","ok":true,"have":1})");
    ASSERT_TRUE((*ws)->SendText(R"({"t":"chat_put","reqId":"q2","chatId":"c1","engine":"claude",)"
                                R"("from":5,"items":[],"running":false})"));
    ack = (*ws)->Read();
    ASSERT_TRUE(ack);
    EXPECT_EQ(
        ack->data,
        R"({"t":"chat_put_ack","reqId":"q2","chatId":"c1","ok":false,"error":"gap","have":1})");

    // Run tokens are granted: a fresh token and the tool endpoint under the service's base.
    ASSERT_TRUE((*ws)->SendText(
        R"({"t":"run_token","runId":"r1","active":["r1"],"chat":"c1","engine":"claude"})"));
    auto grant = (*ws)->Read();
    ASSERT_TRUE(grant);
    auto granted = base::json::Document::Parse(grant->data);
    ASSERT_TRUE(granted) << grant->data;
    const std::string token(granted->Root().Member("token")->StringOrEmpty());
    EXPECT_THAT(token, ::testing::StartsWith("rt-"));
    EXPECT_EQ(grant->data, R"({"t":"run_token_ack","runId":"r1","ok":true,"token":")" + token +
                               R"(","mcpUrl":")" + base + R"(/mcp","memo":""})");
    ASSERT_TRUE((*ws)->SendText(R"({"t":"run_end","runId":"r1"})"));
    EXPECT_THAT(p.WaitForLine("`run_end`"), HasSubstr("without usage"));
    EXPECT_THAT(p.WaitForLine("`run_token`"), HasSubstr("granted"));
    for (const std::string& line : p.Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(token)));

    EXPECT_THAT(p.WaitForLine("pairing "), HasSubstr("started"));
    EXPECT_EQ(p.WaitForLine("ws 1: connected"), "ws 1: connected");
    EXPECT_THAT(p.WaitForLine("`hello`"), HasSubstr("answered `ready`"));

    // A client that stays connected does not keep the program from ending.
    p.child()->Signal(sig);
    auto st = p.child()->WaitFor(kLimit);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Success()) << st->Text();
    EXPECT_THAT(p.WaitForLine("stopping"), HasSubstr(sig == SIGINT ? "interrupted" : "terminated"));
    EXPECT_FALSE((*ws)->Read());
  }
}

// The local run's quick relay: a reply that ends by itself after the delay, a held run ended
// from outside, and the notices the app reported.
TEST(DevServiceProgramTest, QuickRunsEndAfterTheDelayOrWhenFinishedFromOutside) {
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold);
    std::vector<std::string> args = {"--port", "0", "--quick-delay", "0.05"};
    if (hold) args.push_back("--quick-hold");
    Program p(args);
    std::string listening = p.WaitForLine("listening on ");
    ASSERT_FALSE(listening.empty());
    std::string base = listening.substr(std::string("listening on ").size());
    auto ws = TestWsClient::Connect("ws" + base.substr(4) + "/app");
    ASSERT_TRUE(ws) << base::ErrorText(ws);
    auto next = [&] {
      auto m = (*ws)->Read();
      return m ? m->data : std::string();
    };
    ASSERT_TRUE((*ws)->SendText(R"({"t":"hello","token":"t","version":"1","os":"darwin"})"));
    EXPECT_THAT(next(), HasSubstr(R"("t":"ready")"));
    ASSERT_TRUE((*ws)->SendText(R"({"t":"quick_watch"})"));
    EXPECT_EQ(next(), R"({"t":"quick_ready"})");
    ASSERT_TRUE((*ws)->SendText(R"({"t":"quick","msg":{"t":"chat_send","chatId":"c1",)"
                                R"("engine":"pelmora","text":"hi","lang":"en"}})"));
    for (int i = 0; i < 3; ++i) EXPECT_THAT(next(), HasSubstr(R"("t":"chat_event")"));
    if (hold) {
      auto finish = HttpDo({.method = "POST",
                            .url = base + "/dev/quick_finish",
                            .body = R"({"chatId":"c1","error":true,"code":"stuck"})"});
      ASSERT_TRUE(finish) << base::ErrorText(finish);
      EXPECT_EQ(finish->status, 200) << finish->body;
      EXPECT_EQ(next(), R"({"t":"quick","msg":{"t":"chat_event","chatId":"c1",)"
                        R"("event":{"type":"error","error":"stuck"}}})");
    } else {
      EXPECT_EQ(next(), R"({"t":"quick","msg":{"t":"chat_event","chatId":"c1",)"
                        R"("event":{"type":"done"}}})");
    }
    EXPECT_THAT(next(), HasSubstr(R"("chats":[{"chatId":"c1","title":"hi","running":false}])"));

    ASSERT_TRUE(
        (*ws)->SendText(R"({"t":"notify_stat","what":"sent","kind":"done","engine":"pelmora"})"));
    EXPECT_THAT(p.WaitForLine("`notify_stat`"), HasSubstr("sent done pelmora"));
    auto stats = HttpDo({.url = base + "/dev/notify_stats"});
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->body, R"({"stats":[{"what":"sent","kind":"done","engine":"pelmora"}]})");
  }
}

TEST(DevServiceProgramTest, APortInUseIsAStartFailure) {
  Program first({"--port", "0"});
  std::string listening = first.WaitForLine("listening on ");
  ASSERT_FALSE(listening.empty());
  std::string port = listening.substr(listening.rfind(':') + 1);
  auto r = proc::Run({.path = DEVSERVICE_PROGRAM, .args = {"--port", port}}, {.timeout = kLimit});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 1);
  EXPECT_THAT(r->err, HasSubstr("listen 127.0.0.1:" + port));
}

}  // namespace
}  // namespace pelmora::testkit
