#include "cmd/pelmora-app/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "cmd/pelmora-app/test_process.h"
#include "internal/link/token.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/engine_standins.h"
#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;

// An application whose parts record every call, in order.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = newDepsAt(TestProcess(home_.path(), "en"), "");
    d_->deviceName = [] { return std::string("Test Mac"); };
    d_->machineID = [] { return std::string("m-1"); };
    a_ = newApp(base::Context::Background(), d_, "tok");
    auto rec = [this](std::string what) { return [this, what] { record(what); }; };
    auto recMsg = [this](std::string what) {
      return [this, what](const link::ServerMsg& m) { record(what + ":" + m.T); };
    };
    auto& parts = a_->parts;
    parts.chatOnServer = recMsg("chatOnServer");
    parts.chatDown = rec("chatDown");
    parts.serverReady = rec("serverReady");
    parts.panelSend = recMsg("panelSend");
    parts.panelStop = recMsg("panelStop");
    parts.appAction = [this](link::ServerMsg m) { record("appAction:" + m.ID); };
    parts.chatShutdown = [this] { record(std::string("chatShutdown") + ctxState()); };
    parts.linkUp = rec("linkUp");
    parts.linkDown = rec("linkDown");
    parts.desktopCall = recMsg("desktopCall");
    parts.terminalCall = recMsg("terminalCall");
    parts.computerClose = [this] { record(std::string("computerClose") + ctxState()); };
    parts.terminalCloseFor = [this](const std::string& why) { record("terminalCloseFor:" + why); };
    parts.watchDevices = rec("watchDevices");
    parts.watchQuick = rec("watchQuick");
    parts.watchSpace = rec("watchSpace");
    parts.gotDevices = recMsg("gotDevices");
    parts.gotQuick = recMsg("gotQuick");
    parts.gotSpace = recMsg("gotSpace");
    parts.resetNotifySwitch = rec("resetNotifySwitch");
    parts.gotQuickSettings = recMsg("gotQuickSettings");
    a_->onLink = [this] { record(std::string("onLink:") + (a_->online ? "on" : "off")); };
  }
  void TearDown() override {
    a_->cancel();
    a_->waitTasks();
  }

  void record(std::string what) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> takeCalls() {
    a_->waitTasks();
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }
  std::string ctxState() { return a_->ctx.Done() ? "(cancelled)" : "(live)"; }
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    std::string log = testkit::ReadText(d_->dir() + "/update.log").value_or("");
    for (auto& line : testkit::Lines(log)) {
      out.push_back(line.substr(line.find(' ') + 1));  // without the time
    }
    return out;
  }
  static link::ServerMsg msg(std::string t, std::string id = "") {
    link::ServerMsg m;
    m.T = std::move(t);
    m.ID = std::move(id);
    return m;
  }

  testkit::TempDir home_;
  std::shared_ptr<deps> d_;
  std::shared_ptr<app> a_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST_F(AppTest, EveryKindReachesItsHandler) {
  struct Case {
    std::string kind;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"devices", {"gotDevices:devices"}},
      {"quick", {"gotQuick:quick"}},
      {"quick_ready", {"gotQuick:quick_ready"}},
      {"quick_settings", {"gotQuickSettings:quick_settings"}},
      {"chat_gone", {"chatOnServer:chat_gone"}},
      {"chat_put_ack", {"chatOnServer:chat_put_ack"}},
      {"run_token_ack", {"chatOnServer:run_token_ack"}},
      {"panel_send", {"panelSend:panel_send"}},
      {"panel_stop", {"panelStop:panel_stop"}},
      {"desktop_call", {"desktopCall:desktop_call"}},
      {"terminal_call", {"terminalCall:terminal_call"}},
      {"space_state", {"gotSpace:space_state"}},
      {"space_", {"gotSpace:space_"}},
      {"latest", {}},
      {"hello", {}},
      {"pong_x", {}},
      {"space", {}},
      {"READY", {}},
  };
  for (const auto& c : cases) {
    a_->onMessage(msg(c.kind, "id-1"));
    EXPECT_EQ(takeCalls(), c.calls) << c.kind;
  }
  EXPECT_TRUE(logLines().empty());
}

TEST_F(AppTest, AppActionRunsOnATaskOfItsOwn) {
  a_->onMessage(msg("app_action", "act-7"));
  EXPECT_EQ(takeCalls(), std::vector<std::string>{"appAction:act-7"});
}

TEST_F(AppTest, OutdatedKindsAreLoggedAndDropped) {
  for (const char* kind : {"fix", "run", "stop", "check", "login_code"}) {
    a_->onMessage(msg(kind));
  }
  EXPECT_TRUE(takeCalls().empty());
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"옛 메시지라 넘김: fix", "옛 메시지라 넘김: run",
                                      "옛 메시지라 넘김: stop", "옛 메시지라 넘김: check",
                                      "옛 메시지라 넘김: login_code"}));
}

TEST_F(AppTest, ReadyRunsItsStepsInOrder) {
  auto m = msg("ready");
  m.UserEmail = "a@b.c";
  a_->onMessage(m);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"resetNotifySwitch", "onLink:on", "linkUp",
                                                   "watchDevices", "watchQuick", "watchSpace",
                                                   "chatOnServer:ready", "serverReady"}));
  std::lock_guard lk(a_->mu);
  EXPECT_EQ(a_->email, "a@b.c");
  EXPECT_TRUE(a_->online);
}

TEST_F(AppTest, NewerVersionsNudgeTheUpdateLoopOnce) {
  // The test build is 1.0.0.
  struct Case {
    std::string kind;
    std::string version;
    bool nudges;
  };
  const Case cases[] = {
      {"ready", "1.0.1", true}, {"ready", "1.0.0", false}, {"ready", "0.9.9", false},
      {"ready", "", false},     {"latest", "1.10", true},  {"latest", "1.0", false},
  };
  for (const auto& c : cases) {
    auto m = msg(c.kind);
    (c.kind == "ready" ? m.LatestVersion : m.Version) = c.version;
    a_->onMessage(m);
    auto nudge = a_->nudge.TryPop();
    EXPECT_EQ(nudge.has_value(), c.nudges) << c.kind << " " << c.version;
    if (nudge) {
      EXPECT_EQ(*nudge, c.version);
    }
  }
  // A nudge already waiting keeps its place; the next one is dropped.
  auto first = msg("latest");
  first.Version = "2.0";
  auto second = msg("latest");
  second.Version = "3.0";
  a_->onMessage(first);
  a_->onMessage(second);
  EXPECT_EQ(a_->nudge.TryPop(), std::optional<std::string>("2.0"));
  EXPECT_FALSE(a_->nudge.TryPop());
}

TEST_F(AppTest, DownClosesTheLinkSideFirstThenGoesOffline) {
  a_->setOnline(true);
  takeCalls();
  a_->down();
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"linkDown", "chatDown", "onLink:off"}));
}

TEST_F(AppTest, ShutdownOrderAndTheExitCode) {
  for (int code : {75, 0}) {
    SetUp();
    a_->client->URL = "ws://127.0.0.1:1/app";  // nothing listens: the link keeps retrying
    a_->offerExit(code);
    a_->offerExit(3);  // only the first code counts
    EXPECT_EQ(a_->loop(), code);
    std::string reason = code == 75 ? "update" : "quit";
    EXPECT_EQ(takeCalls(),
              (std::vector<std::string>{"chatShutdown(live)", "computerClose(cancelled)",
                                        "terminalCloseFor:" + reason}));
  }
}

// The loop's ends that come from the service, against the development service.
class AppLinkTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    testkit::DevServiceOptions o;
    o.token = "tok";
    service_ = std::make_unique<testkit::DevService>(o);
    ASSERT_TRUE(service_->Start());
    a_->client->URL = service_->WebSocketURL();
    d_->self.AppsDir = home_.Sub("Applications");
    dir_ = d_->dir();
    ASSERT_TRUE(link::SaveToken(dir_, "tok"));
    testkit::MakeDir(dir_ + "/engines/claude");
    testkit::MakeDir(dir_ + "/chats");
  }
  void TearDown() override {
    AppTest::TearDown();
    service_->Stop();
  }

  testkit::StandIns standins_{home_.Sub("standins")};  // launchctl
  std::unique_ptr<testkit::DevService> service_;
  std::string dir_;
};

TEST_F(AppLinkTest, RevocationClearsTheTokenAndTheEngineData) {
  testkit::EngineStandIns engines(standins_.dir(), false);
  testkit::InstallEngine(home_.Sub(".local/bin"), "claude");
  std::string standins = standins_.dir();
  d_->environ = [standins] { return std::vector<std::string>{"PELMORA_STANDIN_DIR=" + standins}; };
  int code = -1;
  std::thread loop([&] { code = a_->loop(); });
  ASSERT_TRUE(service_->WaitForFrames("hello").size() == 1);
  ASSERT_TRUE(service_->SendRevoked());
  loop.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(link::TokenGone(dir_));
  EXPECT_FALSE(testkit::PathExists(dir_ + "/engines"));
  EXPECT_FALSE(testkit::PathExists(dir_ + "/chats"));
  EXPECT_TRUE(a_->gone.Closed());
  // Logged out before its folder went.
  auto claude = engines.Calls("claude");
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(claude[0].args, (std::vector<std::string>{"auth", "logout"}));
  EXPECT_EQ(claude[0].Getenv("CLAUDE_CONFIG_DIR"), dir_ + "/engines/claude");
  auto lines = logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "연결이 해제됨"), lines.end());
}

TEST_F(AppLinkTest, TakeoverEndsTheRunAndKeepsTheToken) {
  int code = -1;
  std::thread loop([&] { code = a_->loop(); });
  ASSERT_EQ(service_->WaitForFrames("hello").size(), 1u);
  ASSERT_TRUE(service_->Close(4409));
  loop.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(link::LoadToken(dir_), "tok");
  EXPECT_TRUE(testkit::PathExists(dir_ + "/engines"));
  EXPECT_FALSE(a_->gone.Closed());
  auto lines = logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "다른 앱이 대신 연결돼 끝냄"), lines.end());
}

// Waits until the link is up and the service has said `ready`.
bool waitOnline(app& a) {
  return testkit::Eventually([&] {
    std::lock_guard lk(a.mu);
    return a.online;
  });
}

TEST_F(AppLinkTest, UnpairEndsWithTheServicesRevocation) {
  int code = -1;
  std::thread loop([&] { code = a_->loop(); });
  ASSERT_TRUE(waitOnline(*a_));
  EXPECT_TRUE(a_->unpair());
  loop.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(service_->Unpairs(), 1u);
  EXPECT_TRUE(link::TokenGone(dir_));
  EXPECT_FALSE(testkit::PathExists(dir_ + "/engines"));
  EXPECT_FALSE(testkit::PathExists(dir_ + "/chats"));
}

TEST_F(AppLinkTest, UnpairWithoutAnAnswerChangesNothing) {
  service_->AnswerUnpair(false);
  a_->unpairWait = 200ms;
  std::thread loop([&] { a_->loop(); });
  ASSERT_TRUE(waitOnline(*a_));
  EXPECT_FALSE(a_->unpair());
  EXPECT_TRUE(testkit::Eventually([&] { return service_->Unpairs() == 1; }));
  EXPECT_EQ(link::LoadToken(dir_), "tok");
  EXPECT_TRUE(testkit::PathExists(dir_ + "/engines"));
  EXPECT_TRUE(testkit::PathExists(dir_ + "/chats"));
  EXPECT_FALSE(a_->gone.Closed());
  EXPECT_FALSE(a_->ctx.Done());
  auto lines = logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "연결 해제: 서버 답이 없음"), lines.end());
  a_->cancel();
  loop.join();
}

TEST_F(AppLinkTest, UnpairOfflineAnswersAtOnce) {
  // No loop: the link never connected.
  EXPECT_FALSE(a_->unpair());
  EXPECT_EQ(service_->Unpairs(), 0u);
  EXPECT_EQ(link::LoadToken(dir_), "tok");
  auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("연결 해제를 보내지 못함: ")) << lines.back();
}

TEST_F(AppLinkTest, UninstallRemovesEverythingAndEndsTheRun) {
  a_->parts.terminalStopAllFor = [this](const std::string& why) {
    record("terminalStopAllFor:" + why + ctxState());
  };
  struct Case {
    const char* what;
    bool online;
    bool tokenStuck;  // the token cannot be removed: removal fails
  };
  const Case cases[] = {
      {"online", true, false}, {"offline", false, false}, {"offline, removal fails", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.tokenStuck) {
      std::filesystem::remove(dir_ + "/app-token");
      testkit::WriteText(dir_ + "/app-token/x", "x");
    }
    const size_t unpairsBefore = service_->Unpairs();
    int code = -1;
    std::thread loop;
    if (c.online) {
      loop = std::thread([&] { code = a_->loop(); });
      ASSERT_TRUE(waitOnline(*a_));
    }
    EXPECT_EQ(a_->uninstall(), !c.tokenStuck);
    if (loop.joinable()) loop.join();
    if (c.online) {
      EXPECT_EQ(code, 0);
    }
    // The chat side and the terminal commands stop first, while the application still runs.
    std::vector<std::string> stops;
    for (auto& call : takeCalls()) {
      if (call.starts_with("chatShutdown") || call.starts_with("terminalStopAllFor")) {
        stops.push_back(call);
      }
    }
    ASSERT_GE(stops.size(), 2u);
    EXPECT_EQ(stops[0], "chatShutdown(live)");
    EXPECT_EQ(stops[1], "terminalStopAllFor:(live)");
    EXPECT_EQ(service_->Unpairs() - unpairsBefore, c.online ? 1u : 0u);
    EXPECT_FALSE(testkit::PathExists(dir_));
    EXPECT_TRUE(a_->gone.Closed());
    EXPECT_TRUE(a_->ctx.Done());

    // The next case starts from a new application and a new app folder.
    a_->waitTasks();
    a_ = newApp(base::Context::Background(), d_, "tok");
    a_->client->URL = service_->WebSocketURL();
    a_->parts.chatShutdown = [this] { record(std::string("chatShutdown") + ctxState()); };
    a_->parts.terminalStopAllFor = [this](const std::string& why) {
      record("terminalStopAllFor:" + why + ctxState());
    };
    ASSERT_TRUE(link::SaveToken(dir_, "tok"));
    testkit::MakeDir(dir_ + "/engines/claude");
  }
}

TEST_F(AppLinkTest, AStopDuringRemovalWaitsForItsEnd) {
  // A logout that takes a while, and a stop (the app context ends) while it runs.
  testkit::EngineStandIns engines(standins_.dir(), false);
  testkit::InstallEngine(home_.Sub(".local/bin"), "claude");
  engines.Answer(
      "claude",
      {.prefix = {"auth", "logout"}, .ignore_sigterm = true, .lines = {{.pause_ms = 500}}});
  std::string standins = standins_.dir();
  d_->environ = [standins] { return std::vector<std::string>{"PELMORA_STANDIN_DIR=" + standins}; };
  std::thread window([&] { EXPECT_TRUE(a_->uninstall()); });
  ASSERT_TRUE(engines.WaitForCalls("claude", 1));
  a_->cancel();
  a_->waitRemoval();
  // The removal's last step (the app folder) is done by the time the wait returns.
  EXPECT_FALSE(testkit::PathExists(dir_)) << "the wait returned before the removal ended";
  window.join();
  // The logout was not cut short, and everything after it still ran.
  EXPECT_FALSE(testkit::PathExists(dir_));
}

TEST(WsURLTest, Table) {
  struct Case {
    const char* api;
    const char* want;
  };
  const Case cases[] = {
      {"https://api.pelmora.test/base/", "wss://api.pelmora.test/base/app"},
      {"http://127.0.0.1:47800", "ws://127.0.0.1:47800/app"},
      {"HTTP://127.0.0.1:47800/", "ws://127.0.0.1:47800/app"},
      {"https://x.test/a//?q=1#f", "wss://x.test/a/app?q=1#f"},
      {"ftp://x.test", "wss://x.test/app"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(wsURL(c.api), c.want) << c.api;
}

}  // namespace
}  // namespace pelmora::cmd
