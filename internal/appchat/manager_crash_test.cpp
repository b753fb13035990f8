// The chat manager killed (SIGKILL) at any moment of a streaming run and started again: the
// manager runs in a child process of this test with the real link client, the engine layer's
// run manager and the stand-in `claude`, against the development service in this process. After
// every restart the service must hold exactly what the chat file holds.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/agent/engine_fixture.h"
#include "internal/agent/paths.h"
#include "internal/agent/probe.h"
#include "internal/agent/runner.h"
#include "internal/appchat/link_test_env.h"
#include "internal/appchat/manager.h"
#include "internal/appchat/runner.h"
#include "internal/appchat/store.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/latch.h"
#include "internal/link/client.h"
#include "internal/proc/proc.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/engine_standins.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::appchat {
namespace {

using namespace std::chrono_literals;
using testing::ServiceDiff;
using testing::ToolResult;
using testing::ToolUse;
namespace claude = agent::testing::claude;
namespace json = base::json;

constexpr const char* kChildEnv = "PELMORA_TEST_CHAT_CHILD";
constexpr const char* kChat = "chat-1";

// What the child is told: where the service and the folders are.
struct ChildConfig {
  std::string url, token, appDir, home, bin, sysroot, standins;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("url", &ChildConfig::url), json::F("token", &ChildConfig::token),
                      json::F("appDir", &ChildConfig::appDir), json::F("home", &ChildConfig::home),
                      json::F("bin", &ChildConfig::bin), json::F("sysroot", &ChildConfig::sysroot),
                      json::F("standins", &ChildConfig::standins));
};

// Run as a child by the tests below: a chat manager wired as the chat side wires it, taking the
// panel's prompts, until it is killed.
TEST(ChatManagerChild, RunsUntilKilled) {
  const char* raw = std::getenv(kChildEnv);
  if (raw == nullptr) GTEST_SKIP() << "only as the child of the tests below";
  auto cfg = json::Decode<ChildConfig>(raw);
  ASSERT_TRUE(cfg);
  auto logMu = std::make_shared<std::mutex>();
  auto logFile = std::make_shared<std::ofstream>(cfg->appDir + "/child.log", std::ios::app);
  auto log = [logMu, logFile](std::string_view line) {
    std::lock_guard lk(*logMu);
    *logFile << line << std::endl;
  };

  agent::Sys sys;
  sys.GOOS = "darwin";
  sys.Home = cfg->home;
  sys.SystemRoot = cfg->sysroot;
  sys.Getenv = [bin = cfg->bin](const std::string& name) {
    return name == "PATH" ? bin : std::string();
  };
  std::vector<std::string> env = {"HOME=" + cfg->home, "PELMORA_STANDIN_DIR=" + cfg->standins,
                                  "LANG=C"};
  sys.Environ = [env] { return env; };
  // Only the stand-in may ever start.
  sys.Spawn = [allowed = cfg->bin +
                         "/"](const agent::Cmd& cmd) -> base::Result<std::shared_ptr<agent::Proc>> {
    if (!cmd.Path.starts_with(allowed)) return base::Fail("refused to start " + cmd.Path);
    return agent::Spawn(cmd);
  };
  const agent::Paths paths = agent::NewPaths(cfg->appDir);
  auto probe = std::make_shared<agent::Prober>();
  probe->Sys = sys;
  probe->Paths = paths;
  auto runner = std::make_shared<agent::Runner>();
  runner->Sys = sys;
  runner->Paths = paths;
  runner->Probe = probe;
  runner->Log = [log](const std::string& line) { log(line); };

  auto client = std::make_shared<link::Client>();
  client->URL = cfg->url;
  client->Token = cfg->token;
  client->Version = "1.0.0";
  client->OS = "darwin";
  client->MinBackoff = 5ms;
  client->MaxBackoff = 20ms;
  client->Log = log;

  std::shared_ptr<Manager> m = New(Options{.Dir = cfg->appDir + "/chats",
                                           .Link = client,
                                           .Runner = EngineRunner(runner),
                                           .Log = log,
                                           .RunsFile = cfg->appDir + "/chat-runs.json"});
  Manager* mp = m.get();
  link::Client* cp = client.get();
  client->OnMessage = [mp, cp, log](link::ServerMsg msg) {
    if (msg.T != "panel_send") return mp->OnServer(msg);
    SendReq req{.Engine = msg.Engine, .Text = msg.Text, .Panel = true, .Lang = msg.Lang};
    (msg.IsNew ? req.NewID : req.ChatID) = msg.ChatID;
    auto id = mp->Send(std::move(req));
    log(id ? "accepted " + *id : "refused " + id.error().Text());
    // Answered as the chat side answers the panel.
    (void)cp->SendPanelAck(msg.ReqID, id.has_value(), id ? "" : id.error().Text());
  };
  client->OnDown = [mp] { mp->Down(); };
  (void)client->Run(base::Context::Background());
}

class ChatCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    testkit::MakeDir(tmp_.Sub("home"));
    testkit::MakeDir(tmp_.Sub("sysroot"));
    testkit::MakeDir(appDir_);
    // A long run: two tool steps between text pieces, over about half a second, so the kills
    // fall before, between and after its saves and uploads. With the file `hang` it never ends
    // by itself; with `quick` it answers at once.
    std::vector<testkit::EngineLine> lines = {
        {.out = claude::Text("먼저 ")},
        {.out = claude::Text("볼게요.")},
        {.out = ToolUse("chrome_navigate")},
        {.pause_ms = 150, .out = ToolResult(false)},
        {.out = claude::Text("다음으로")},
        {.pause_ms = 100, .out = claude::Text(" 누를게요.")},
        {.out = ToolUse("chrome_click_element")},
        {.pause_ms = 150, .out = ToolResult(true)},
        {.pause_ms = 100, .out = claude::Text("끝.")},
    };
    engines_.Answer("claude", {.prefix = {"-p"},
                               .if_file = "quick",
                               .lines = {{.out = claude::Text("네.")}, {.out = claude::kEnd}}});
    engines_.Answer("claude", {.prefix = {"-p"}, .if_file = "hang", .lines = lines, .hang = true});
    lines.push_back({.out = claude::kEnd});
    engines_.Answer("claude", {.prefix = {"-p"}, .lines = lines});
  }

  void TearDown() override {
    kill();
    for (const auto& line :
         testkit::Lines(testkit::ReadText(appDir_ + "/child.log").value_or(""))) {
      if (::testing::Test::HasFailure()) std::cerr << "child: " << line << "\n";
    }
  }

  // Starts the manager in a child and waits until its link is ready.
  void start() {
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const ChildConfig cfg{.url = svc_.WebSocketURL(),
                          .token = "tok",
                          .appDir = appDir_,
                          .home = tmp_.Sub("home"),
                          .bin = tmp_.Sub("bin"),
                          .sysroot = tmp_.Sub("sysroot"),
                          .standins = engines_.dir()};
    proc::Spec spec{.path = self, .args = {"--gtest_filter=ChatManagerChild.RunsUntilKilled"}};
    std::vector<std::string> env = {std::string(kChildEnv) + "=" + json::Encode(cfg)};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    spec.env = env;
    spec.out = proc::Output::kNull;
    spec.err = proc::Output::kNull;
    auto child = proc::Child::Start(spec);
    ASSERT_TRUE(child) << child.error().Text();
    child_ = std::move(*child);
    const size_t conn = ++conns_;
    ASSERT_TRUE(testkit::Eventually([&] {
      auto c = svc_.Connection(conn);
      return c && c->hello_ok;
    }));
  }
  // A prompt from the service's panel; its request id.
  std::string prompt(const std::string& text, bool isNew = false, const std::string& chat = kChat) {
    const std::string req = "r" + std::to_string(++prompts_);
    EXPECT_TRUE(svc_.SendPanelSend({.req_id = req,
                                    .chat_id = chat,
                                    .is_new = isNew,
                                    .engine = "claude",
                                    .text = text,
                                    .lang = "ko"}));
    return req;
  }
  // The panel's answer to the prompt: "ok", or the refusal's code.
  std::string answer(const std::string& req) {
    auto ack = svc_.WaitForPanelAck(req);
    if (!ack) return "(no answer)";
    if (ack->data.find(R"("ok":true)") != std::string::npos) return "ok";
    const size_t at = ack->data.find(R"("error":")");
    return at == std::string::npos ? ack->data
                                   : ack->data.substr(at + 9, ack->data.find('"', at + 9) - at - 9);
  }
  // Every run token the service granted came back with `run_end`; the runs that did not.
  std::vector<std::string> tokensOut() {
    std::set<std::string> ended;
    for (const auto& e : svc_.RunEnds()) ended.insert(e.run_id);
    std::vector<std::string> out;
    for (const auto& t : svc_.RunTokens()) {
      if (!t.tokens.empty() && !ended.contains(t.run_id)) out.push_back(t.run_id);
    }
    return out;
  }

  // SIGKILL to the child, then to every stand-in engine it left running: each leads a group of
  // its own, and only processes of this test's stand-in are signalled.
  void kill() {
    if (child_) {
      child_->Signal(SIGKILL);
      (void)child_->Wait();
      child_.reset();
    }
    const auto calls = engines_.Calls("claude");
    for (size_t i = callsSeen_; i < calls.size(); ++i) {
      auto ours = [&] {
        std::vector<pid_t> out;
        for (pid_t pid : agent::testing::LiveInGroup(calls[i].pgid)) {
          auto cmd = testkit::ReadText("/proc/" + std::to_string(pid) + "/cmdline");
          if (cmd && cmd->starts_with(bin_)) out.push_back(pid);
        }
        return out;
      };
      for (pid_t pid : ours()) ::kill(pid, SIGKILL);
      EXPECT_TRUE(testkit::Eventually([&] { return ours().empty(); }, 20s));
    }
    callsSeen_ = calls.size();
  }

  void setFile(const std::string& name, bool on) {
    const std::string path = engines_.dir() + "/" + name;
    if (on) {
      testkit::WriteText(path, "", 0600);
    } else {
      (void)::unlink(path.c_str());
    }
  }

  std::string chatsDir() const { return appDir_ + "/chats"; }
  std::optional<Chat> file(const std::string& chat = kChat) {
    auto c = store(chatsDir()).load(chat);
    if (!c) return std::nullopt;
    return *c;
  }
  // Whether the chat file holds a prompt with this text.
  bool holdsPrompt(const std::string& text) {
    auto c = file();
    if (!c) return false;
    return std::ranges::any_of(c->Items,
                               [&](const Item& i) { return i.Kind == kUser && i.Text == text; });
  }
  // Waits until the service holds what the file holds and `also` is true of the file; the last
  // difference when it never comes.
  std::string settle(const std::function<bool(const Chat&)>& also,
                     const std::string& chat = kChat) {
    std::string diff = "never looked";
    (void)testkit::Eventually(
        [&] {
          diff = ServiceDiff(svc_, chatsDir(), chat);
          if (!diff.empty()) return false;
          auto c = file(chat);
          if (!c || !also(*c)) {
            diff = "the file is not there yet";
            return false;
          }
          return true;
        },
        60s);
    return diff;
  }
  size_t runsStarted() {
    size_t n = 0;
    for (const auto& c : engines_.Calls("claude")) {
      n += std::ranges::find(c.args, "-p") != c.args.end();
    }
    return n;
  }

  testkit::TempDir tmp_;
  testkit::EngineStandIns engines_{tmp_.Sub("standins"), false};
  std::string bin_ = testkit::InstallEngine(tmp_.Sub("bin"), "claude");
  std::string appDir_ = tmp_.Sub("app");
  testkit::DevService svc_{{.token = "tok"}};
  std::unique_ptr<proc::Child> child_;
  size_t callsSeen_ = 0;  // engine calls whose processes kill() has seen to
  size_t conns_ = 0;      // connections of the children so far
  int prompts_ = 0;
};

bool noOpenStep(const Chat& c) {
  return std::ranges::none_of(c.Items, [](const Item& i) { return i.Kind == kTool && !i.OK; });
}

bool closedByTheApp(const Chat& c) {
  return !c.Items.empty() && c.Items.back().Kind == kError && c.Items.back().Code == "app_closed";
}

// Round after round the manager is killed at another moment of a streaming run with tool steps,
// from before the prompt is taken to after the run's end, and started again: most restarts get
// one more prompt, every fourth only starts while the cut run never ended by itself. After each
// restart the service holds exactly the chat file's items, the new prompt among them, knows no
// run of it, and never got an item twice on a connection that had acknowledged it; a run cut
// short ends with an `app_closed` error item and no open tool step.
TEST_F(ChatCrashTest, KilledAtAnyMomentTheServiceEndsUpHoldingTheFile) {
  constexpr int kRounds = 32;
  std::mt19937 rng(20260520);
  start();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool cut = round % 4 == 3;
    setFile("hang", cut);
    const size_t before = runsStarted();
    prompt("질문 " + std::to_string(round), round == 0);
    if (cut) {
      ASSERT_TRUE(testkit::Eventually([&] { return runsStarted() > before; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 500));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1300));
    }
    kill();
    setFile("hang", false);

    start();
    if (cut) {
      const std::string diff = settle([](const Chat& c) {
        return !c.Items.empty() && c.Items.back().Kind == kError &&
               c.Items.back().Code == "app_closed";
      });
      ASSERT_EQ(diff, "");
      EXPECT_TRUE(noOpenStep(*file()));
    } else {
      setFile("quick", true);
      const std::string next = "하나 더 " + std::to_string(round);
      prompt(next, !file());
      ASSERT_EQ(settle([&](const Chat& c) { return holdsPrompt(next) && noOpenStep(c); }), "");
      setFile("quick", false);
    }
    ASSERT_THAT(svc_.ChatPutResends(), ::testing::IsEmpty());
    ASSERT_THAT(svc_.ChatPutConflicts(), ::testing::IsEmpty());
  }
}

// The chat's saves fail (as on a full disk or a read-only folder) while a prompt runs to its end,
// and a prompt meanwhile is refused; the manager is killed, saves work again, and another prompt
// goes to the same chat: the service holds exactly what the file holds, at every position.
TEST_F(ChatCrashTest, SavesThatFailedBeforeAKillLeaveNoDifference) {
  setFile("quick", true);
  start();
  prompt("첫 질문", true);
  ASSERT_EQ(settle([&](const Chat&) { return holdsPrompt("첫 질문"); }), "");
  setFile("quick", false);
  ASSERT_EQ(answer(prompt("둘째 질문")), "ok");
  ASSERT_TRUE(testkit::Eventually([&] { return runsStarted() > 1; }));

  // A folder where the save's temporary file goes makes every save of the chat fail.
  testkit::MakeDir(chatsDir() + "/" + kChat + ".json.tmp");
  ASSERT_EQ(svc_.WaitForRunEnds(2).size(), 2u);
  EXPECT_EQ(answer(prompt("못 받을 질문")), "busy");
  kill();

  ASSERT_EQ(::rmdir((chatsDir() + "/" + kChat + ".json.tmp").c_str()), 0);
  start();
  prompt("셋째 질문");
  ASSERT_EQ(settle([&](const Chat& c) { return holdsPrompt("셋째 질문") && noOpenStep(c); }), "");
  EXPECT_TRUE(holdsPrompt("둘째 질문"));
  EXPECT_FALSE(holdsPrompt("못 받을 질문"));
  EXPECT_THAT(svc_.ChatPutConflicts(), ::testing::IsEmpty());
  EXPECT_THAT(svc_.ChatPutResends(), ::testing::IsEmpty());
}

// A new chat's prompt answered `ok`, and the manager killed 0 to 900 ms later (before or after
// its first timed save, before or after its engine started with a token): after the restart
// the chat file holds the prompt, the run is closed with `app_closed`, the service holds exactly
// the file and no run of it, and every token it granted came back with `run_end`.
TEST_F(ChatCrashTest, AKillAfterTheAnswerLosesNoPrompt) {
  setFile("hang", true);
  start();
  for (const int ms : {0, 50, 200, 500, 900}) {
    SCOPED_TRACE(std::to_string(ms) + " ms after the answer");
    const std::string chat = "kill-" + std::to_string(ms);
    const size_t before = runsStarted();
    const std::string req = prompt("질문 " + std::to_string(ms), true, chat);
    ASSERT_EQ(answer(req), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    kill();
    const bool onEngine = runsStarted() > before;
    start();
    ASSERT_EQ(settle(closedByTheApp, chat), "");
    EXPECT_EQ(file(chat)->Items.front().Text, "질문 " + std::to_string(ms));
    EXPECT_TRUE(noOpenStep(*file(chat)));
    ASSERT_TRUE(testkit::Eventually([&] { return tokensOut().empty(); }))
        << ::testing::PrintToString(tokensOut()) << (onEngine ? " (the engine had started)" : "");
  }
  // The runs that reached their engine had a token, cut by the kill.
  EXPECT_GT(runsStarted(), 0u);
  ASSERT_THAT(svc_.ChatPutResends(), ::testing::IsEmpty());
  ASSERT_THAT(svc_.ChatPutConflicts(), ::testing::IsEmpty());
}

// A run with a token, on its engine, cut by a kill: its `run_end` reaches the service from the
// next start, and only once.
TEST_F(ChatCrashTest, ARunWithATokenCutByAKillGivesItBack) {
  setFile("hang", true);
  start();
  ASSERT_EQ(answer(prompt("질문", true)), "ok");
  ASSERT_TRUE(testkit::Eventually([&] { return runsStarted() > 0; }));
  ASSERT_EQ(svc_.RunTokens().size(), 1u);
  const std::string runId = svc_.RunTokens()[0].run_id;
  ASSERT_FALSE(svc_.RunTokens()[0].tokens.empty());
  kill();
  EXPECT_THAT(svc_.RunEnds(), ::testing::IsEmpty());
  start();
  const auto ends = svc_.WaitForRunEnds(1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].run_id, runId);
  EXPECT_EQ(ends[0].conn, 2u);
  ASSERT_EQ(settle(closedByTheApp), "");
  // A later start has nothing more to give back.
  kill();
  start();
  ASSERT_EQ(answer(prompt("또", false)), "ok");
  ASSERT_TRUE(testkit::Eventually([&] { return runsStarted() > 1; }));
  EXPECT_EQ(svc_.RunEnds().size(), 1u);
}

// The app folder on a small file system that fills up: a run under way then keeps going in
// memory; a prompt while it is full is refused `busy` and leaves nothing. Killed, space freed,
// started again: the accepted prompt is at the service, closed with `app_closed`, its token
// back; the refused one is nowhere, and the same chat id can be used again.
TEST_F(ChatCrashTest, AFullDiskLosesNoAcceptedPrompt) {
  // A private mount table for this thread and the children it starts: the small file system
  // is never seen by anything else, and goes with the test.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", appDir_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
    GTEST_SKIP() << "no private mount of a small file system here: " << std::strerror(errno);
  }
  struct unmount {
    std::string at;
    ~unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
  } atEnd{appDir_};
  const std::string filler = appDir_ + "/filler";
  auto fill = [&] { testkit::FillToFull(filler); };

  setFile("hang", true);
  start();
  ASSERT_EQ(answer(prompt("가득 차기 전", true)), "ok");
  ASSERT_TRUE(testkit::Eventually([&] { return runsStarted() > 0; }));
  fill();
  ASSERT_EQ(answer(prompt("가득 찬 뒤", true, "chat-2")), "busy");
  std::this_thread::sleep_for(700ms);  // the run's steps meanwhile, which no save can keep
  kill();

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  setFile("hang", false);
  start();
  ASSERT_EQ(settle(closedByTheApp), "");
  EXPECT_EQ(file()->Items.front().Text, "가득 차기 전");
  ASSERT_TRUE(testkit::Eventually([&] { return tokensOut().empty(); }));
  EXPECT_FALSE(file("chat-2"));
  EXPECT_FALSE(svc_.Chat("chat-2"));
  setFile("quick", true);
  ASSERT_EQ(answer(prompt("다시", true, "chat-2")), "ok");
  ASSERT_EQ(settle([](const Chat& c) { return c.Items.size() == 2; }, "chat-2"), "");
}

}  // namespace
}  // namespace pelmora::appchat
