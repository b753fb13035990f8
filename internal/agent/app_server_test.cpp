// The Codex app-server client against the stand-in Codex as a JSON-RPC server: what it writes,
// how replies find their requests among everything else a server sends, and how it ends.

#include "internal/agent/app_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/agent/checker_fixture.h"
#include "internal/agent/engine_fixture.h"
#include "internal/base/task_group.h"
#include "internal/consts/consts.h"
#include "internal/testkit/engine_standins.h"
#include "internal/testkit/wait.h"

namespace pelmora::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::On;
using testing::Reply;
using testing::Server;

using Strings = std::vector<std::string>;

struct listed {
  std::string Data;
  int N = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("data", &listed::Data), base::json::F("n", &listed::N));
};

class AppServerTest : public ::testing::Test {
 protected:
  testing::EngineHome home;
  testkit::EngineStandIns& engines = home.engines();
  Sys sys = home.MakeSys();
  const base::Context bg = base::Context::Background();

  void TearDown() override {
    home.ExpectNothingLeft("codex");
    EXPECT_THAT(home.Refused(), IsEmpty());
  }

  base::Result<std::unique_ptr<appServer>> Start(const base::Context& ctx) {
    return startAppServer(ctx, sys.starter(), home.codex(),
                          {"PELMORA_STANDIN_DIR=" + engines.dir()}, home.Sub("home"));
  }
  std::unique_ptr<appServer> Started() {
    auto srv = Start(bg);
    if (!srv) ADD_FAILURE() << srv.error().Text();
    return srv ? *std::move(srv) : nullptr;
  }
  // The lines the server was sent.
  Strings Sent() {
    auto calls = engines.Calls("codex");
    if (calls.size() != 1) return {};
    return testkit::Lines(calls[0].input);
  }
};

TEST_F(AppServerTest, HandshakeRequestsAndRepliesAmongEverythingElseTheServerSends) {
  engines.Answer("codex",
                 Server({
                     Reply("initialize", R"({"userAgent":"codex"})"),
                     // Between the request and its reply: a notification, a request of the server,
                     // a reply to the next request before it was sent, a reply to nobody, garbage,
                     // an empty line, and a line whose id is no number.
                     On("first", {R"({"method":"account/updated","params":{"x":1}})",
                                  R"({"id":50,"method":"item/approve","params":{}})",
                                  R"({"id":3,"result":{"data":"too early"}})",
                                  R"({"id":77,"result":{"data":"for nobody"}})", "garbage {", "",
                                  R"({"id":"2","result":{"data":"not a number id"}})",
                                  R"({"id":${id},"result":{"data":"one","n":1}})"}),
                     Reply("second", R"({"data":"two"})"),
                 }));
  auto srv = Started();
  ASSERT_TRUE(srv);
  listed got;
  ASSERT_TRUE(srv->call(bg, "first", base::json::Raw{R"({"b":[1,2]})"}, got));
  EXPECT_EQ(got.Data, "one");
  EXPECT_EQ(got.N, 1);
  ASSERT_TRUE(srv->call(bg, "second", {}, got));
  EXPECT_EQ(got.Data, "two");
  EXPECT_EQ(got.N, 1) << "members the reply does not name stay";
  ASSERT_TRUE(srv->notify("done", base::json::Raw{R"({"ok":true})"}));
  ASSERT_TRUE(testkit::Eventually([&] { return Sent().size() == 5; }));
  srv->close();

  EXPECT_THAT(Sent(),
              ElementsAre(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":)"
                          R"({"name":"pelmora-app","version":")" +
                              std::string(consts::kVersion) + R"("}}})",
                          R"({"jsonrpc":"2.0","method":"initialized"})",
                          R"({"id":2,"jsonrpc":"2.0","method":"first","params":{"b":[1,2]}})",
                          R"({"id":3,"jsonrpc":"2.0","method":"second","params":{}})",
                          R"({"jsonrpc":"2.0","method":"done","params":{"ok":true}})"));
  EXPECT_EQ(engines.Calls("codex")[0].args, Strings{"app-server"});
  EXPECT_EQ(engines.Calls("codex")[0].dir, home.Sub("home"));
}

TEST_F(AppServerTest, RepliesWithoutResultErrorsAndResultsOfTheWrongShape) {
  engines.Answer(
      "codex",
      Server({
          Reply("initialize", "{}"),
          On("absent", {R"({"id":${id}})"}),
          Reply("null", "null"),
          On("refused", {R"({"id":${id},"error":{"code":-32601,"message":"no such method"}})"}),
          On("bare", {R"({"id":${id},"error":{}})"}),
          Reply("shape", R"({"data":5})"),
          Reply("list", "[1]"),
          Reply("fine", R"({"n":7})"),
      }));
  auto srv = Started();
  ASSERT_TRUE(srv);
  listed kept{.Data = "kept", .N = 3};
  EXPECT_TRUE(srv->call(bg, "absent", {}, kept));
  EXPECT_TRUE(srv->call(bg, "null", {}, kept));
  EXPECT_EQ(kept.Data, "kept");
  EXPECT_EQ(kept.N, 3);

  auto refused = srv->call(bg, "refused", {}, kept);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "refused: no such method");
  EXPECT_EQ(base::ErrorText(srv->call(bg, "bare")), "bare: ");
  auto shape = srv->call(bg, "shape", {}, kept);
  ASSERT_FALSE(shape);
  EXPECT_TRUE(shape.error().Is(base::json::kTypeError)) << shape.error().Text();
  EXPECT_FALSE(srv->call(bg, "list", {}, kept));
  // None of that ended the client.
  ASSERT_TRUE(srv->call(bg, "fine", {}, kept));
  EXPECT_EQ(kept.N, 7);
}

TEST_F(AppServerTest, AServerThatDiesInTheHandshakeLeavesNothing) {
  engines.Answer("codex", Server({{.method = "initialize", .exit_code = 1}}));
  auto srv = Start(bg);
  ASSERT_FALSE(srv);
  EXPECT_TRUE(srv.error().Is(ErrAppServerEnded));
  EXPECT_EQ(srv.error().Text(), "codex app-server 가 끝남");
  ASSERT_EQ(engines.Calls("codex").size(), 1u);
  EXPECT_TRUE(testing::LiveInGroup(engines.Calls("codex")[0].pgid).empty());

  // An error reply to the handshake is its error.
  testing::EngineHome other;
  other.engines().Answer(
      "codex", Server({On("initialize", {R"({"id":${id},"error":{"message":"busy"}})"})}));
  Sys s = other.MakeSys();
  auto refused =
      startAppServer(bg, s.starter(), other.codex(), s.ChildEnv(other.codex()), other.Sub("home"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "initialize: busy");
  other.ExpectNothingLeft("codex");

  // A server that cannot start.
  Sys refusing = sys;
  refusing.Spawn = [](const Cmd&) -> base::Result<std::shared_ptr<Proc>> {
    return base::Fail("fork/exec codex: permission denied");
  };
  auto unstarted = startAppServer(bg, refusing.starter(), home.codex(), {}, home.Sub("home"));
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error().Text(), "fork/exec codex: permission denied");
}

TEST_F(AppServerTest, ASilentServerEndsWithTheContext) {
  // Silent from the start: the handshake ends with its context.
  engines.Answer("codex", Server({{.method = "initialize"}}));
  auto [short1, cancel1] = base::WithTimeout(bg, 300ms);
  auto srv = Start(short1);
  ASSERT_FALSE(srv);
  EXPECT_EQ(srv.error().Text(), "context deadline exceeded");
  home.ExpectNothingLeft("codex");

  // Silent to one request: that call ends with its context, and a late reply finds nobody.
  testing::EngineHome other;
  other.engines().Answer(
      "codex", Server({Reply("initialize", "{}"),
                       {.method = "slow",
                        .lines = {{.pause_ms = 400, .out = R"({"id":${id},"result":{"n":1}})"}}},
                       Reply("next", R"({"n":2})")}));
  Sys s = other.MakeSys();
  auto started =
      startAppServer(bg, s.starter(), other.codex(), s.ChildEnv(other.codex()), other.Sub("home"));
  ASSERT_TRUE(started) << started.error().Text();
  auto [ctx, cancel] = base::WithTimeout(bg, 100ms);
  listed got;
  auto waited = (*started)->call(ctx, "slow", {}, got);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(base::kDeadlineExceeded));
  ASSERT_TRUE((*started)->call(bg, "next", {}, got));
  EXPECT_EQ(got.N, 2) << "the late reply to the cancelled call went nowhere";
  (*started)->close();
  other.ExpectNothingLeft("codex");
}

TEST_F(AppServerTest, OnceTheOutputEndsEveryWaitingAndLaterCallFails) {
  engines.Answer("codex", Server({Reply("initialize", "{}"), {.method = "quit", .exit_code = 0}}));
  auto srv = Started();
  ASSERT_TRUE(srv);
  // Two calls wait when the server goes: one for itself, one that never gets an answer.
  base::TaskGroup tasks;
  base::Status other;
  ASSERT_TRUE(tasks.Go([&] { other = srv->call(bg, "never"); }));
  ASSERT_TRUE(testkit::Eventually([&] { return Sent().size() >= 3; }));
  auto quit = srv->call(bg, "quit");
  tasks.Wait();
  ASSERT_FALSE(quit);
  EXPECT_TRUE(quit.error().Is(ErrAppServerEnded));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrAppServerEnded));
  auto later = srv->call(bg, "later");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "codex app-server 가 끝남");
  EXPECT_TRUE(srv->notify("later").error().Is(ErrAppServerEnded));
  srv->close();
  srv->close();
}

TEST_F(AppServerTest, LinesUpToEightMiB) {
  // A reply line of exactly the limit, its line feed included, and one byte more.
  const std::string reply = R"({"id":${id},"result":{"n":1}})";
  engines.Answer(
      "codex",
      Server({Reply("initialize", "{}"),
              {.method = "big", .lines = {{.out = reply, .size = kAppServerLineMax}}},
              {.method = "bigger", .lines = {{.out = reply, .size = kAppServerLineMax + 1}}}}));
  auto srv = Started();
  ASSERT_TRUE(srv);
  listed got;
  ASSERT_TRUE(srv->call(bg, "big", {}, got));
  EXPECT_EQ(got.N, 1);
  auto bigger = srv->call(bg, "bigger", {}, got);
  ASSERT_FALSE(bigger);
  EXPECT_TRUE(bigger.error().Is(ErrAppServerEnded));
  EXPECT_TRUE(srv->call(bg, "big").error().Is(ErrAppServerEnded)) << "the client is over";
  srv->close();
}

TEST_F(AppServerTest, CallsFromManyTasksEachGetTheirOwnReply) {
  engines.Answer("codex",
                 Server({Reply("initialize", "{}"), Reply("echo", R"({"data":${json:${line}}})")}));
  auto srv = Started();
  ASSERT_TRUE(srv);
  constexpr int kTasks = 8;
  constexpr int kEach = 10;
  std::vector<std::string> failures[kTasks];
  {
    base::TaskGroup tasks;
    for (int t = 0; t < kTasks; ++t) {
      ASSERT_TRUE(tasks.Go([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string mine = std::to_string(t * 100 + i);
          listed got;
          auto st = srv->call(bg, "echo", base::json::Raw{R"({"n":)" + mine + "}"}, got);
          if (!st) {
            failures[t].push_back(st.error().Text());
          } else if (got.Data.find(R"("params":{"n":)" + mine + "}") == std::string::npos) {
            failures[t].push_back(got.Data);
          }
        }
      }));
    }
  }
  for (const auto& f : failures) EXPECT_THAT(f, IsEmpty());
  srv->close();
  // Every request went out whole, each with an id of its own.
  Strings sent = Sent();
  ASSERT_EQ(sent.size(), 2u + kTasks * kEach);
  std::vector<int64_t> ids;
  for (size_t i = 2; i < sent.size(); ++i) {
    auto line = base::json::Decode<rpcMsg>(sent[i]);
    ASSERT_TRUE(line) << sent[i];
    ids.push_back(line->ID.value_or(0));
  }
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<int64_t>(i + 2));
}

}  // namespace
}  // namespace pelmora::agent
