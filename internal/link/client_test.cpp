#include "internal/link/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/latch.h"
#include "internal/base/task_group.h"
#include "internal/base/text.h"
#include "internal/link/frames.h"
#include "internal/link/raw_service.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/wait.h"

namespace pelmora::link {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kLimit = 30s;  // every wait of these tests; none is meant to come near it

// What the client's hooks saw, for the test thread to wait on.
class Recorder {
 public:
  void Message(ServerMsg m) {
    std::lock_guard lk(mu_);
    msgs_.push_back(std::move(m));
    cv_.notify_all();
  }
  void Down() {
    std::lock_guard lk(mu_);
    ++downs_;
    cv_.notify_all();
  }
  void Log(std::string_view line) {
    std::lock_guard lk(mu_);
    logs_.emplace_back(line);
    cv_.notify_all();
  }
  void Waited(base::Duration d) {
    std::lock_guard lk(mu_);
    waits_.push_back(d);
    cv_.notify_all();
  }

  std::vector<ServerMsg> Msgs() {
    std::lock_guard lk(mu_);
    return msgs_;
  }
  std::vector<std::string> Kinds() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const ServerMsg& m : msgs_) out.push_back(m.T);
    return out;
  }
  size_t Count(std::string_view kind) {
    std::lock_guard lk(mu_);
    return countLocked(kind);
  }
  int Downs() {
    std::lock_guard lk(mu_);
    return downs_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }
  std::vector<base::Duration> Waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }

  bool WaitFor(std::string_view kind, size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kLimit, [&] { return countLocked(kind) >= n; });
  }
  bool WaitForLogs(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kLimit, [&] { return logs_.size() >= n; });
  }
  bool WaitForWaits(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kLimit, [&] { return waits_.size() >= n; });
  }
  bool WaitForDowns(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kLimit, [&] { return downs_ >= n; });
  }

 private:
  size_t countLocked(std::string_view kind) {
    size_t n = 0;
    for (const ServerMsg& m : msgs_) n += m.T == kind;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServerMsg> msgs_;
  std::vector<std::string> logs_;
  std::vector<base::Duration> waits_;
  int downs_ = 0;
};

// One client wired to a recorder, its Run on a task of its own.
class LinkRun {
 public:
  explicit LinkRun(std::string url) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    client.URL = std::move(url);
    client.Token = "tok";
    client.Version = "1.4.0";
    client.OS = "darwin";
    client.Name = "Kim's Mac";
    client.Machine = std::string(64, 'a');
    client.OnMessage = [this](ServerMsg m) { rec.Message(std::move(m)); };
    client.OnDown = [this] { rec.Down(); };
    client.Log = [this](std::string_view line) { rec.Log(line); };
    // Quick reconnects unless a test wants the real delays.
    client.MinBackoff = 5ms;
    client.MaxBackoff = 20ms;
  }
  ~LinkRun() { Stop(); }

  void Start() {
    tasks_.Go([this] {
      base::Error err = client.Run(ctx_);
      std::lock_guard lk(mu_);
      result_ = std::move(err);
      done_.Close();
    });
  }
  // The error Run returned, once it returned within the limit.
  std::optional<base::Error> Result(base::Duration limit = kLimit) {
    if (!done_.WaitFor(limit)) return std::nullopt;
    std::lock_guard lk(mu_);
    return result_;
  }
  bool Returned() { return done_.Closed(); }
  void Stop() {
    cancel_();
    tasks_.Wait();
  }

  Client client;
  Recorder rec;

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
  base::Latch done_;
  std::mutex mu_;
  std::optional<base::Error> result_;
};

testkit::DevServiceOptions serviceOptions() {
  testkit::DevServiceOptions o;
  o.token = "tok";
  o.user_email = "kim@pelmora.test";
  o.boot_id = "boot-7";
  return o;
}

std::vector<testkit::WsFrame> framesOf(const testkit::DevService& svc, size_t conn) {
  std::vector<testkit::WsFrame> out;
  for (auto& f : svc.Frames()) {
    if (f.conn == conn) out.push_back(f);
  }
  return out;
}

// A loopback port that nothing listens on.
uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A loopback listener driven by hand: the kernel completes TCP connections into its backlog,
// and nothing else is ever said on them unless the test accepts and closes them.
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawListener() { ::close(fd_); }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/app"; }
  // Accepts one connection and closes it at once; false when none came within the limit.
  bool AcceptAndClose(base::Duration limit = kLimit) {
    pollfd p{fd_, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    if (::poll(&p, 1, ms) != 1) return false;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// --- the first frame, ready and the frames on the wire ----------------------------------------

TEST(ClientTest, SaysHelloFirstAndPassesReadyOn) {
  testkit::DevService svc(serviceOptions());
  ASSERT_TRUE(svc.Start());
  LinkRun run(svc.WebSocketURL());
  run.Start();
  ASSERT_TRUE(run.rec.WaitFor("ready", 1));

  auto frames = framesOf(svc, 1);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(
      frames[0].data,
      R"({"machine":")" + std::string(64, 'a') +
          R"(","name":"Kim's Mac","os":"darwin","t":"hello","token":"tok","version":"1.4.0"})");
  EXPECT_FALSE(frames[0].binary);

  ServerMsg ready = run.rec.Msgs().at(0);
  EXPECT_EQ(ready.T, "ready");
  EXPECT_EQ(ready.UserEmail, "kim@pelmora.test");
  EXPECT_EQ(ready.BootID, "boot-7");
  EXPECT_EQ(ready.Raw, "");

  // No subprotocol and no extension (no compression) are asked for.
  auto conn = svc.Connection(1);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->target, "/app");
  for (const auto& [name, value] : conn->headers) {
    EXPECT_NE(base::text::ToLowerASCII(name), "sec-websocket-protocol");
    EXPECT_NE(base::text::ToLowerASCII(name), "sec-websocket-extensions");
  }
}

TEST(ClientTest, HelloLeavesOutAnEmptyNameAndMachine) {
  testkit::DevService svc(serviceOptions());
  ASSERT_TRUE(svc.Start());
  LinkRun run(svc.WebSocketURL());
  run.client.Name = "";
  run.client.Machine = "";
  run.Start();
  ASSERT_TRUE(run.rec.WaitFor("ready", 1));
  EXPECT_EQ(framesOf(svc, 1).at(0).data,
            R"({"os":"darwin","t":"hello","token":"tok","version":"1.4.0"})");
}

TEST(ClientTest, EverySendReachesTheServiceAsOneWholeTextMessage) {
  testkit::DevService svc(serviceOptions());
  ASSERT_TRUE(svc.Start());
  svc.AnswerUnpair(false);  // an answer would revoke the computer and end the connection
  LinkRun run(svc.WebSocketURL());
  run.Start();
  ASSERT_TRUE(run.rec.WaitFor("ready", 1));
  Client& c = run.client;

  const std::string space = "{ \"t\" : \"space_watch\", \"on\" : true }\n";
  struct Case {
    base::Status sent;
    std::string want;
  };
  const Case cases[] = {
      {c.SendUnpair(), R"({"t":"unpair"})"},
      {c.SendDevicesWatch(), R"({"t":"devices_watch"})"},
      {c.SendQuickWatch(), R"({"t":"quick_watch"})"},
      {c.SendQuickUnwatch(), R"({"t":"quick_unwatch"})"},
      {c.SendDesktopState(R"({"allowed":false})"),
       R"({"state":{"allowed":false},"t":"desktop_state"})"},
      {c.SendDesktopResult("d1", R"({"ok":true,"content":[]})"),
       R"({"t":"desktop_result","id":"d1","ok":true,"content":[]})"},
      {c.SendTerminalResult("t1", R"({"ok":true})"),
       R"({"t":"terminal_result","id":"t1","ok":true})"},
      {c.SendAppActionResult("a1", "{}"), R"({"t":"app_action_result","id":"a1"})"},
      {c.SendPanelAck("q1", true, ""), R"({"t":"panel_send_ack","reqId":"q1","ok":true})"},
      {c.SendNotifyStat("clicked", "error", "pelmora"),
       R"({"t":"notify_stat","what":"clicked","kind":"error","engine":"pelmora"})"},
      {c.SendEngines({{"claude", "ready"}, {"codex", "unknown"}}, {}),
       R"({"engines":{"claude":"ready","codex":"unknown"},"t":"engines_state"})"},
      {c.SendRunToken("r1", {}, "c1", {}, std::nullopt, "codex"),
       R"({"t":"run_token","runId":"r1","active":[],"chat":"c1","engine":"codex"})"},
      {c.SendRunEnd("r1", RunUsage{.In = 1, .CW = 2, .CR = 3, .Out = 4}),
       R"({"t":"run_end","runId":"r1","usage":{"in":1,"cw":2,"cr":3,"out":4}})"},
      {c.SendChatPut(R"({"reqId":"q2","chatId":"c1","from":0,"items":[],"running":true})"),
       R"({"t":"chat_put","reqId":"q2","chatId":"c1","from":0,"items":[],"running":true})"},
      {c.SendChatDel("c1"), R"({"chatId":"c1","t":"chat_del"})"},
      {c.SendQuick(R"({"t":"chat_sync","chatId":"c1","lang":"ko"})"),
       R"({"t":"quick","msg":{"t":"chat_sync","chatId":"c1","lang":"ko"}})"},
      {c.SendSpace(space), space},
  };
  for (const Case& k : cases) EXPECT_TRUE(k.sent) << k.want << ": " << base::ErrorText(k.sent);

  auto got = svc.WaitForFrames([](const testkit::WsFrame& f) { return f.kind != "ping"; },
                               std::size(cases) + 1, kLimit);
  ASSERT_EQ(got.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i + 1].data, cases[i].want);
    EXPECT_FALSE(got[i + 1].binary);
  }
}

TEST(ClientTest, RefusedPayloadsSendNothing) {
  testkit::DevService svc(serviceOptions());
  ASSERT_TRUE(svc.Start());
  LinkRun run(svc.WebSocketURL());
  run.Start();
  ASSERT_TRUE(run.rec.WaitFor("ready", 1));
  Client& c = run.client;

  EXPECT_EQ(base::ErrorText(c.SendDesktopResult("x", "null")),
            "desktop_result 는 JSON 객체여야 합니다");
  EXPECT_EQ(base::ErrorText(c.SendTerminalResult("x", "[]")),
            "terminal_result 는 JSON 객체여야 합니다");
  EXPECT_EQ(base::ErrorText(c.SendAppActionResult("x", R"("s")")),
            "app_action_result 는 JSON 객체여야 합니다");
  EXPECT_EQ(base::ErrorText(c.SendChatPut("")), "chat_put 는 JSON 객체여야 합니다");
  EXPECT_EQ(base::ErrorText(c.SendQuick("[]")), "quick 은 JSON 객체여야 합니다");
  EXPECT_EQ(base::ErrorText(c.SendSpace(R"({"t":"space_state"})")),
            "보낼 수 없는 space 메시지입니다");
  ASSERT_TRUE(c.SendUnpair());
  auto got = svc.WaitForFrames("unpair", 1, kLimit);
  ASSERT_EQ(got.size(), 1u);
  // Nothing but hello (and perhaps pings) came before it.
  for (const auto& f : svc.Frames()) {
    if (f.kind == "unpair") break;
    EXPECT_THAT(f.kind, ::testing::AnyOf("hello", "ping"));
  }
}

TEST(ClientTest, SendsFailAtOnceWithoutAConnection) {
  Client c;  // never run
  base::Status all[] = {
      c.SendUnpair(),
      c.SendDevicesWatch(),
      c.SendQuickWatch(),
      c.SendQuickUnwatch(),
      c.SendDesktopState("{}"),
      c.SendDesktopResult("d", "{}"),
      c.SendTerminalResult("t", "{}"),
      c.SendAppActionResult("a", "{}"),
      c.SendPanelAck("q", false, "busy"),
      c.SendNotifyStat("sent", "done", "app"),
      c.SendEngines({}, {}),
      c.SendRunToken("r", {}, "", {}, std::nullopt, ""),
      c.SendRunEnd("r", std::nullopt),
      c.SendChatPut("{}"),
      c.SendChatDel("c"),
      c.SendQuick("{}"),
      c.SendSpace(R"({"t":"space_watch","on":false})"),
  };
  for (const base::Status& st : all) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "연결 안 됨");
    EXPECT_TRUE(st.error().Is(ErrNotConnected));
  }
  // Through the chat manager's view as well.
  Link& link = c;
  EXPECT_TRUE(base::Is(link.SendChatDel("c").error(), ErrNotConnected));
}

TEST(ClientTest, PingsEveryIntervalAndDropsPongs) {
  testkit::DevService svc(serviceOptions());
  ASSERT_TRUE(svc.Start());
  LinkRun run(svc.WebSocketURL());
  run.client.PingEvery = 20ms;
  run.Start();
  auto pings = svc.WaitForFrames("ping", 4, kLimit);
  ASSERT_EQ(pings.size(), 4u);
  for (const auto& p : pings) EXPECT_EQ(p.data, R"({"t":"ping"})");
  run.Stop();
  // The service answered each with `pong`; none was passed on.
  EXPECT_EQ(run.rec.Kinds(), std::vector<std::string>{"ready"});
}

TEST(ClientTest, DecodesTextAndBinaryAlikeAndDropsWhatItCannotUse) {
  testkit::DevService svc(serviceOptions());
  ASSERT_TRUE(svc.Start());
  LinkRun run(svc.WebSocketURL());
  run.Start();
  ASSERT_TRUE(run.rec.WaitFor("ready", 1));

  const std::string quick = R"({"t":"quick", "msg":{"x":[1,2]}} )";
  const std::string spaceState = R"({"t":"space_state","tabs":[]})";
  const std::string quickReady = R"({"t":"quick_ready"})";
  ASSERT_TRUE(svc.Send("not json"));
  ASSERT_TRUE(svc.Send("[]"));
  ASSERT_TRUE(svc.Send("{}"));
  ASSERT_TRUE(svc.Send(R"({"t":""})"));
  ASSERT_TRUE(svc.Send(R"({"t":"pong"})"));
  ASSERT_TRUE(svc.Send(R"({"t":"chat_put_ack","have":"many"})"));
  ASSERT_TRUE(svc.Send(quick));
  ASSERT_TRUE(svc.SendBinary(spaceState));
  ASSERT_TRUE(svc.SendBinary("\x01\x02"));
  ASSERT_TRUE(svc.Send(R"({"T":"Latest","VERSION":"2.0"})"));
  ASSERT_TRUE(svc.Send(quickReady));
  ASSERT_TRUE(svc.Send(R"({"t":"zz_last"})"));
  ASSERT_TRUE(run.rec.WaitFor("zz_last", 1));

  auto msgs = run.rec.Msgs();
  ASSERT_EQ(run.rec.Kinds(), (std::vector<std::string>{"ready", "quick", "space_state", "Latest",
                                                       "quick_ready", "zz_last"}));
  EXPECT_EQ(msgs[1].Raw, quick);
  EXPECT_EQ(msgs[2].Raw, spaceState);
  EXPECT_EQ(msgs[3].Version, "2.0");
  EXPECT_EQ(msgs[3].Raw, "");
  EXPECT_EQ(msgs[4].Raw, quickReady);
  EXPECT_EQ(msgs[5].Raw, "");
  EXPECT_TRUE(run.rec.Logs().empty());
}

TEST(ClientTest, HandlersMaySendAndRunOneAtATimeInOrder) {
  testkit::DevService svc(serviceOptions());
  ASSERT_TRUE(svc.Start());
  LinkRun run(svc.WebSocketURL());
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::string> ids;  // touched only by the handler
  run.client.OnMessage = [&](ServerMsg m) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (m.T == "ready") {
      EXPECT_TRUE(run.client.SendDevicesWatch());
    }
    if (m.T == "call") {
      ids.push_back(m.ID);
      EXPECT_TRUE(run.client.SendTerminalResult(m.ID, R"({"ok":true})"));
    }
    inside.fetch_sub(1);
    run.rec.Message(std::move(m));
  };
  run.Start();
  ASSERT_FALSE(svc.WaitForFrames("devices_watch", 1, kLimit).empty());
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(svc.Send(R"({"t":"call","id":")" + std::to_string(i) + R"("})"));
  }
  auto results = svc.WaitForFrames("terminal_result", 50, kLimit);
  ASSERT_EQ(results.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(results[i].data,
              R"({"t":"terminal_result","id":")" + std::to_string(i) + R"(","ok":true})");
  }
  run.Stop();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(ids.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ids[i], std::to_string(i));
}

TEST(ClientTest, AcceptsAMessageOfExactlyTheLimit) {
  testkit::DevService svc(serviceOptions());
  ASSERT_TRUE(svc.Start());
  LinkRun run(svc.WebSocketURL());
  run.Start();
  ASSERT_TRUE(run.rec.WaitFor("ready", 1));
  ASSERT_TRUE(svc.SendOversized(kMessageLimit));
  ASSERT_TRUE(run.rec.WaitFor("big", 1));
  EXPECT_TRUE(run.rec.Logs().empty());
  EXPECT_EQ(svc.Connections(), 1u);
}

// --- how sessions end, and what Run does next ---------------------------------------------------

TEST(ClientTest, RevokedEndsRunWithoutALogLineOrAnotherAttempt) {
  struct Case {
    const char* name;
    std::function<base::Status(testkit::DevService&)> end;
    const base::ErrorKind* want;
  };
  const Case cases[] = {
      {"revoked message", [](testkit::DevService& s) { return s.SendRevoked(); }, &ErrRevoked},
      {"close 4403", [](testkit::DevService& s) { return s.Close(4403); }, &ErrRevoked},
      {"close 4409", [](testkit::DevService& s) { return s.Close(4409); }, &ErrReplaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::DevService svc(serviceOptions());
    ASSERT_TRUE(svc.Start());
    LinkRun run(svc.WebSocketURL());
    std::optional<bool> openAtDown;
    base::Status sendAtDown;
    run.client.OnDown = [&] {
      sendAtDown = run.client.SendUnpair();
      openAtDown = svc.Connection(1)->open;
      run.rec.Down();
    };
    run.Start();
    ASSERT_TRUE(run.rec.WaitFor("ready", 1));
    ASSERT_TRUE(c.end(svc));
    // Whatever follows on the same connection is never read.
    (void)svc.Send(R"({"t":"latest","version":"9.9.9"})");
    auto err = run.Result();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(*c.want)) << err->Text();
    EXPECT_EQ(err->Text(), c.want->name);
    EXPECT_TRUE(run.rec.Logs().empty());
    EXPECT_EQ(run.rec.Downs(), 1);
    EXPECT_EQ(base::ErrorText(sendAtDown), "연결 안 됨");
    EXPECT_EQ(svc.Connections(), 1u);
    EXPECT_EQ(run.rec.Count("latest"), 0u);
    if (std::string_view(c.name) == "revoked message") {
      // The link-down handler ran before the connection was closed.
      EXPECT_EQ(openAtDown, std::optional<bool>(true));
      auto ended = svc.WaitForEnd(1);
      ASSERT_TRUE(ended);
      // Closed at once, without the closing handshake.
      EXPECT_FALSE(ended->client_close_code.has_value()) << ended->end;
    }
  }
}

TEST(ClientTest, OtherEndsLogOneLineAndReconnect) {
  struct Case {
    const char* name;
    std::function<void(Client&)> tune;
    std::function<void(testkit::DevService&, Client&)> end;
    const char* log;
  };
  const Case cases[] = {
      {"close 1000",
       {},
       [](testkit::DevService& s, Client&) { ASSERT_TRUE(s.Close(1000)); },
       "연결 끊김: websocket: closed by the service (status 1000)"},
      {"close 1001",
       {},
       [](testkit::DevService& s, Client&) { ASSERT_TRUE(s.Close(1001)); },
       "연결 끊김: websocket: closed by the service (status 1001)"},
      {"TCP drop",
       {},
       [](testkit::DevService& s, Client&) { ASSERT_TRUE(s.Drop()); },
       "연결 끊김: websocket: read: "},
      {"message over 20 MiB",
       {},
       [](testkit::DevService& s, Client&) { (void)s.SendOversized(kMessageLimit + 1); },
       "연결 끊김: websocket: message larger than the limit"},
      {"read time-out",
       [](Client& c) {
         c.ReadTimeout = 300ms;
         c.PingEvery = 50ms;
       },
       [](testkit::DevService& s, Client&) { s.Stall(true); },
       "연결 끊김: websocket: no message within 300ms"},
      {"write time-out (the service stops reading)",
       [](Client& c) {
         c.WriteTimeout = 300ms;
         c.DesktopResultTimeout = 300ms;
       },
       [](testkit::DevService& s, Client& c) {
         s.StopReading(true);
         const std::string payload = R"({"data":")" + std::string(1 << 20, 'x') + R"("})";
         base::Status st;
         for (int i = 0; i < 500 && st; ++i) st = c.SendDesktopResult("d", payload);
         ASSERT_FALSE(st);
         EXPECT_EQ(st.error().Text(), "websocket: write timed out");
       },
       "연결 끊김: websocket: write timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::DevService svc(serviceOptions());
    ASSERT_TRUE(svc.Start());
    svc.AnswerUnpair(false);  // unpair below is only a small message
    LinkRun run(svc.WebSocketURL());
    if (c.tune) c.tune(run.client);
    run.Start();
    ASSERT_TRUE(run.rec.WaitFor("ready", 1));
    c.end(svc, run.client);
    ASSERT_TRUE(run.rec.WaitForLogs(1));
    EXPECT_THAT(run.rec.Logs()[0], StartsWith(c.log));
    ASSERT_TRUE(run.rec.WaitForDowns(1));
    svc.Stall(false);
    svc.StopReading(false);
    ASSERT_TRUE(run.rec.WaitFor("ready", 2));
    EXPECT_GE(svc.Connections(), 2u);
    EXPECT_FALSE(run.Returned());
    // The new connection is usable again.
    EXPECT_TRUE(run.client.SendUnpair());
    run.Stop();
    auto err = run.Result();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(base::kCanceled)) << err->Text();
    EXPECT_EQ(run.rec.Downs(), static_cast<int>(run.rec.Count("ready")));
  }
}

TEST(ClientTest, DesktopResultsHaveTheirOwnLongerWriteTimeOut) {
  testkit::DevService svc(serviceOptions());
  ASSERT_TRUE(svc.Start());
  LinkRun run(svc.WebSocketURL());
  run.client.WriteTimeout = 500ms;
  run.client.DesktopResultTimeout = 60s;
  run.Start();
  ASSERT_TRUE(run.rec.WaitFor("ready", 1));
  svc.StopReading(true);

  // Far more than the socket buffers hold: the writes back up behind the stopped reader.
  constexpr int kResults = 48;
  const std::string payload = R"({"data":")" + std::string(1 << 20, 'x') + R"("})";
  std::atomic<int> sent{0};
  base::Latch done;
  base::TaskGroup sender;
  sender.Go([&] {
    for (int i = 0; i < kResults; ++i) {
      base::Status st = run.client.SendDesktopResult(std::to_string(i), payload);
      EXPECT_TRUE(st) << i << ": " << base::ErrorText(st);
      if (!st) break;
      ++sent;
    }
    done.Close();
  });
  // Well past the ordinary limit, the blocked result is still waiting, not given up.
  EXPECT_FALSE(done.WaitFor(2s));
  EXPECT_LT(sent.load(), kResults);
  svc.StopReading(false);
  EXPECT_TRUE(done.WaitFor(kLimit));
  sender.Wait();
  EXPECT_EQ(sent.load(), kResults);
  EXPECT_EQ(svc.WaitForFrames("desktop_result", kResults, kLimit).size(),
            static_cast<size_t>(kResults));
}

TEST(ClientTest, TheLogLineIsCutToTwoHundredBytesOnOneLine) {
  // An address that cannot be used; its error text repeats it, line break and all.
  LinkRun run("ws://127.0.0.1:1/a\n" + std::string(300, 'p'));
  run.Start();
  ASSERT_TRUE(run.rec.WaitForLogs(1));
  std::string line = run.rec.Logs()[0];
  EXPECT_THAT(line, StartsWith("연결 끊김: websocket: bad address \"ws://127.0.0.1:1/a ppp"));
  EXPECT_EQ(line.size(), std::string("연결 끊김: ").size() + 200);
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(ClientTest, OnDownOnlyAfterReadyAndOncePerSession) {
  testkit::DevServiceOptions o = serviceOptions();
  o.auto_ready = false;
  testkit::DevService svc(o);
  ASSERT_TRUE(svc.Start());
  LinkRun run(svc.WebSocketURL());
  run.Start();

  // A session without `ready` ends: no link-down.
  ASSERT_TRUE(svc.WaitForConnections(1));
  ASSERT_EQ(svc.WaitForFrames("hello", 1, kLimit).size(), 1u);
  ASSERT_TRUE(svc.Drop());
  ASSERT_TRUE(svc.WaitForConnections(2));
  EXPECT_EQ(run.rec.Downs(), 0);

  // Two `ready` in one session still make one link-down.
  ASSERT_EQ(svc.WaitForFrames("hello", 2, kLimit).size(), 2u);
  ASSERT_TRUE(svc.Send(R"({"t":"ready"})"));
  ASSERT_TRUE(svc.Send(R"({"t":"ready"})"));
  ASSERT_TRUE(run.rec.WaitFor("ready", 2));
  ASSERT_TRUE(svc.Drop());
  ASSERT_TRUE(run.rec.WaitForDowns(1));
  ASSERT_TRUE(svc.WaitForConnections(3));
  ASSERT_EQ(svc.WaitForFrames("hello", 3, kLimit).size(), 3u);
  ASSERT_TRUE(svc.Send(R"({"t":"ready"})"));
  ASSERT_TRUE(run.rec.WaitFor("ready", 3));

  // The end of the context ends a ready session with its link-down too.
  run.Stop();
  auto err = run.Result();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(base::kCanceled));
  EXPECT_EQ(run.rec.Downs(), 2);
  EXPECT_EQ(run.rec.Logs().size(), 2u);  // two drops; the cancellation is not logged
}

// How the raw service goes on after its close frame.
enum class AfterClose {
  kDrop,        // ends the TCP connection at once, without waiting for the client's answer
  kReset,       // the same with a reset (SO_LINGER 0)
  kAwaitReply,  // reads the client's close frame, then ends the connection
};

TEST(ClientTest, TheCloseCodeCountsHoweverTheServiceEndsTheConnectionAfterIt) {
  struct Case {
    uint16_t code;
    AfterClose after;
    const char* name;
  };
  const Case cases[] = {
      {4403, AfterClose::kDrop, "4403 then drop"},
      {4403, AfterClose::kReset, "4403 then reset"},
      {4403, AfterClose::kAwaitReply, "4403 then wait for the reply"},
      {4409, AfterClose::kDrop, "4409 then drop"},
      {4409, AfterClose::kReset, "4409 then reset"},
      {4409, AfterClose::kAwaitReply, "4409 then wait for the reply"},
      {1000, AfterClose::kDrop, "1000 then drop"},
      {1000, AfterClose::kReset, "1000 then reset"},
      {1000, AfterClose::kAwaitReply, "1000 then wait for the reply"},
  };
  for (const Case& c : cases) {
    // An abrupt end races the client's answer to the close frame: many rounds, so that no
    // ordering of the two goes untried.
    const int rounds = c.after == AfterClose::kAwaitReply ? 3 : 20;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::atomic<int> reply{-1};
      RawService svc([&](RawPeer& peer, size_t n) {
        auto hello = peer.ReadFrame();
        if (!hello || hello->payload.find(R"("t":"hello")") == std::string::npos) return;
        if (!peer.SendText(R"({"t":"ready"})")) return;
        if (n > 1) {
          peer.WaitForClientEnd();
          return;
        }
        if (!peer.SendClose(c.code)) return;
        switch (c.after) {
          case AfterClose::kDrop:
            peer.Close();
            break;
          case AfterClose::kReset:
            peer.Close(/*reset=*/true);
            break;
          case AfterClose::kAwaitReply: {
            auto answer = peer.ReadFrame();
            reply = answer ? answer->CloseCode() : 0;
            peer.Close();
            break;
          }
        }
      });
      LinkRun run(svc.URL());
      run.Start();
      if (c.code == 1000) {
        ASSERT_TRUE(run.rec.WaitForLogs(1));
        EXPECT_THAT(run.rec.Logs()[0],
                    StartsWith("연결 끊김: websocket: closed by the service (status 1000)"));
        ASSERT_TRUE(run.rec.WaitFor("ready", 2));  // and a new connection
        EXPECT_FALSE(run.Returned());
      } else {
        // Either Run ends, or the session was taken for a drop (logged, and then retried).
        ASSERT_TRUE(
            testkit::Eventually([&] { return run.Returned() || !run.rec.Logs().empty(); }, kLimit));
        ASSERT_THAT(run.rec.Logs(), ::testing::IsEmpty());
        auto err = run.Result();
        ASSERT_TRUE(err);
        EXPECT_TRUE(err->Is(c.code == 4403 ? ErrRevoked : ErrReplaced)) << err->Text();
        EXPECT_EQ(svc.Connections(), 1u);
        EXPECT_EQ(run.rec.Downs(), 1);
      }
      if (c.after == AfterClose::kAwaitReply) {
        EXPECT_EQ(reply.load(), c.code);
      }
    }
  }
}

TEST(ClientTest, OnDownComesBeforeTheConnectionIsClosed) {
  struct Case {
    const char* name;
    std::function<void(testkit::DevService&, LinkRun&)> end;
    const base::ErrorKind* want;
  };
  const Case cases[] = {
      {"the run's context ends", [](testkit::DevService&, LinkRun& r) { r.Stop(); },
       &base::kCanceled},
      {"revoked message", [](testkit::DevService& s, LinkRun&) { ASSERT_TRUE(s.SendRevoked()); },
       &ErrRevoked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::DevService svc(serviceOptions());
    ASSERT_TRUE(svc.Start());
    LinkRun run(svc.WebSocketURL());
    std::optional<bool> endedAtDown;
    base::Status sendAtDown;
    run.client.OnDown = [&] {
      sendAtDown = run.client.SendUnpair();
      // Time enough for the service to see the end of the connection, had it come.
      endedAtDown = svc.WaitForEnd(1, 200ms).has_value();
      run.rec.Down();
    };
    run.Start();
    ASSERT_TRUE(run.rec.WaitFor("ready", 1));
    c.end(svc, run);
    auto err = run.Result();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(*c.want)) << err->Text();
    EXPECT_EQ(run.rec.Downs(), 1);
    EXPECT_EQ(endedAtDown, std::optional<bool>(false));
    EXPECT_EQ(base::ErrorText(sendAtDown), "연결 안 됨");
    // Closed after it, at once, without the closing handshake.
    auto ended = svc.WaitForEnd(1);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->client_close_code.has_value()) << ended->end;
    EXPECT_TRUE(run.rec.Logs().empty());
  }
}

// A service that falls silent: the read gives up at its time-out, and still the connection is
// cleared and OnDown called before it is closed.
TEST(ClientTest, AReadTimeOutCallsOnDownBeforeTheClose) {
  testkit::DevService svc(serviceOptions());
  ASSERT_TRUE(svc.Start());
  LinkRun run(svc.WebSocketURL());
  run.client.ReadTimeout = 300ms;
  std::optional<bool> endedAtDown;
  run.client.OnDown = [&] {
    if (!endedAtDown) endedAtDown = svc.WaitForEnd(1, 200ms).has_value();
    run.rec.Down();
  };
  svc.Stall(true);  // no `ready` to the next connections, so only the first session is ready
  run.Start();
  ASSERT_TRUE(svc.WaitForConnections(1));
  ASSERT_TRUE(svc.Send(R"({"t":"ready"})"));
  ASSERT_TRUE(run.rec.WaitForDowns(1));
  EXPECT_EQ(endedAtDown, std::optional<bool>(false));
  ASSERT_TRUE(run.rec.WaitForLogs(1));
  EXPECT_EQ(run.rec.Logs()[0], "연결 끊김: websocket: no message within 300ms");
  auto ended = svc.WaitForEnd(1);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->client_close_code.has_value()) << ended->end;
  run.Stop();
}

TEST(ClientTest, APingWaitingWhenTheRunEndsDoesNotCloseTheConnectionBeforeOnDown) {
  // Results back up behind a service that stopped reading until one waits for room, and the
  // pinger's next ping waits behind it when the run ends. A round counts once that result was
  // handed to the connection before the end; on a busy machine one may not be.
  const std::string payload = R"({"data":")" + std::string(1 << 20, 'x') + R"("})";
  bool counted = false;
  for (int round = 0; round < 5 && !counted && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testkit::DevService svc(serviceOptions());
    ASSERT_TRUE(svc.Start());
    svc.AnswerUnpair(false);  // unpair below is only a small message
    LinkRun run(svc.WebSocketURL());
    run.client.PingEvery = 10ms;
    run.client.WriteTimeout = kLimit;
    run.client.DesktopResultTimeout = kLimit;
    base::Latch resultsDone;
    base::Status failed;
    std::atomic<int> sent{0};
    std::optional<bool> resultsDoneAtDown;
    run.client.OnDown = [&] {
      // Any close of the connection would fail the waiting result at once.
      resultsDoneAtDown = resultsDone.WaitFor(200ms);
      run.rec.Down();
    };
    run.Start();
    ASSERT_TRUE(run.rec.WaitFor("ready", 1));

    svc.StopReading(true);
    // The service's read that is already waiting takes one more message: this small one (or a
    // ping), never a result.
    ASSERT_TRUE(run.client.SendUnpair());
    base::TaskGroup sender;
    sender.Go([&] {
      // Far more than the socket buffers hold.
      for (int i = 0; i < 48; ++i) {
        base::Status st = run.client.SendDesktopResult(std::to_string(i), payload);
        if (!st) {
          failed = st;
          break;
        }
        ++sent;
      }
      resultsDone.Close();
    });
    // Until the results stop going out: one waits for room.
    for (int last = -1; last != sent.load();) {
      last = sent.load();
      ASSERT_FALSE(resultsDone.WaitFor(500ms));
    }
    run.Stop();
    auto err = run.Result();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(base::kCanceled)) << err->Text();
    ASSERT_TRUE(resultsDone.WaitFor(kLimit));
    sender.Wait();
    if (!failed && failed.error().Is(ErrNotConnected)) continue;  // too late to count

    counted = true;
    EXPECT_EQ(resultsDoneAtDown, std::optional<bool>(false)) << base::ErrorText(failed);
    // The session's own close, after OnDown, ended the waiting writes.
    EXPECT_FALSE(failed);
  }
  EXPECT_TRUE(counted);
}

TEST(ClientTest, ConnectTimesOutAndCancelStopsAConnectAtOnce) {
  RawListener silent;  // completes TCP, never answers the upgrade
  LinkRun run(silent.URL());
  run.client.ConnectTimeout = 200ms;
  run.Start();
  ASSERT_TRUE(run.rec.WaitForLogs(1));
  EXPECT_EQ(run.rec.Logs()[0], "연결 끊김: websocket: connect timed out");

  // The default limit again: only the cancellation can end this attempt soon.
  LinkRun waiting(silent.URL());
  waiting.Start();
  std::this_thread::sleep_for(50ms);
  waiting.Stop();
  auto err = waiting.Result(10s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(base::kCanceled));
  EXPECT_TRUE(waiting.rec.Logs().empty());
  EXPECT_EQ(waiting.rec.Downs(), 0);
}

// --- hello first, and many senders at once
// --------------------------------------------------------

TEST(ClientConcurrencyTest, HelloIsFirstEvenWhileOthersSendDuringConnect) {
  testkit::DevService svc(serviceOptions());
  ASSERT_TRUE(svc.Start());
  LinkRun run(svc.WebSocketURL());
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  base::TaskGroup senders;
  for (int i = 0; i < 6; ++i) {
    senders.Go([&, i] {
      while (!stop) {
        base::Status st =
            i % 2 ? run.client.SendQuickWatch() : run.client.SendNotifyStat("sent", "done", "app");
        // While not connected a send fails at once; one racing with a drop fails with the
        // dying connection's error.
        if (st) ++written;
      }
    });
  }
  run.Start();
  // Several sessions, each started while the senders hammer away.
  for (size_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(run.rec.WaitFor("ready", n));
    if (n < 4) {
      ASSERT_TRUE(svc.Drop());
    }
  }
  stop = true;
  senders.Wait();
  run.Stop();

  EXPECT_GT(written.load(), 0);
  for (size_t conn = 1; conn <= 4; ++conn) {
    auto frames = framesOf(svc, conn);
    ASSERT_FALSE(frames.empty()) << conn;
    EXPECT_EQ(frames[0].kind, "hello") << conn;
    EXPECT_TRUE(svc.Connection(conn)->hello_ok) << conn;
  }
  EXPECT_TRUE(run.rec.Logs().size() == 3u) << run.rec.Logs().size();
}

TEST(ClientConcurrencyTest, ManySendersNeverInterleaveMessages) {
  testkit::DevService svc(serviceOptions());
  ASSERT_TRUE(svc.Start());
  LinkRun run(svc.WebSocketURL());
  run.client.PingEvery = 5ms;
  run.Start();
  ASSERT_TRUE(run.rec.WaitFor("ready", 1));

  constexpr int kTasks = 8;
  constexpr int kEach = 25;
  base::TaskGroup senders;
  for (int t = 0; t < kTasks; ++t) {
    senders.Go([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Sizes from a few bytes to 256 KiB, so writes overlap for real.
        std::string body(static_cast<size_t>((t * 7919 + i * 104729) % (256 << 10)), 'a' + t);
        std::string payload = R"({"body":")" + body + R"("})";
        base::Status st =
            run.client.SendDesktopResult(std::to_string(t) + "-" + std::to_string(i), payload);
        EXPECT_TRUE(st) << base::ErrorText(st);
      }
    });
  }
  senders.Wait();
  auto got = svc.WaitForFrames("desktop_result", kTasks * kEach, kLimit);
  ASSERT_EQ(got.size(), static_cast<size_t>(kTasks * kEach));
  std::vector<int> next(kTasks, 0);
  for (const auto& f : got) {
    auto m = base::json::Document::Parse(f.data);
    ASSERT_TRUE(m) << f.data.substr(0, 80);
    std::string id(m->Root().Member("id")->StringOrEmpty());
    int t = std::stoi(id.substr(0, id.find('-')));
    int i = std::stoi(id.substr(id.find('-') + 1));
    EXPECT_EQ(i, next[t]++) << "each task's messages arrive in its order";
    std::string body(m->Root().Member("body")->StringOrEmpty());
    EXPECT_EQ(body,
              std::string(static_cast<size_t>((t * 7919 + i * 104729) % (256 << 10)), 'a' + t));
  }
  run.Stop();
  EXPECT_TRUE(run.rec.Logs().empty());
}

// --- back-off
// --------------------------------------------------------------------------------------

struct Range {
  base::Duration lo, hi;  // [lo, hi]: a factor just below 1.2 may round to 1.2 itself
};

void expectWithin(const std::vector<base::Duration>& waits, const std::vector<Range>& want) {
  ASSERT_GE(waits.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_GE(waits[i], want[i].lo) << "wait " << i;
    EXPECT_LE(waits[i], want[i].hi) << "wait " << i;
  }
}

TEST(ClientBackoffTest, FailuresBeforeReadyDoubleUpToAMinute) {
  LinkRun run("ws://127.0.0.1:" + std::to_string(closedPort()) + "/app");
  run.client.MinBackoff = {};  // the defaults: 1 s doubling to 60 s
  run.client.MaxBackoff = {};
  run.client.Wait = [&](const base::Context& ctx, base::Duration d) {
    run.rec.Waited(d);
    return base::Sleep(ctx, 1ms);
  };
  run.Start();
  ASSERT_TRUE(run.rec.WaitForWaits(10));
  run.Stop();
  expectWithin(run.rec.Waits(), {{800ms, 1200ms},
                                 {1600ms, 2400ms},
                                 {3200ms, 4800ms},
                                 {6400ms, 9600ms},
                                 {12800ms, 19200ms},
                                 {25600ms, 38400ms},
                                 {48s, 72s},
                                 {48s, 72s},
                                 {48s, 72s},
                                 {48s, 72s}});
  EXPECT_EQ(run.rec.Downs(), 0);
  EXPECT_GE(run.rec.Logs().size(), 10u);
  EXPECT_THAT(run.rec.Logs()[0], StartsWith("연결 끊김: websocket: connect: "));
}

TEST(ClientBackoffTest, ASessionThatReachedReadyStartsOverFromTheFirstDelay) {
  testkit::DevService svc(serviceOptions());
  ASSERT_TRUE(svc.Start());
  LinkRun run(svc.WebSocketURL());
  run.client.MinBackoff = {};
  run.client.MaxBackoff = {};
  run.client.Wait = [&](const base::Context& ctx, base::Duration d) {
    run.rec.Waited(d);
    return base::Sleep(ctx, 1ms);
  };
  run.Start();
  ASSERT_TRUE(run.rec.WaitFor("ready", 1));
  ASSERT_TRUE(svc.Drop());
  ASSERT_TRUE(run.rec.WaitFor("ready", 2));
  svc.Stop();  // this session drops too, and every later attempt is refused
  ASSERT_TRUE(run.rec.WaitForWaits(4));
  run.Stop();
  expectWithin(run.rec.Waits(),
               {{800ms, 1200ms}, {800ms, 1200ms}, {1600ms, 2400ms}, {3200ms, 4800ms}});
  EXPECT_EQ(run.rec.Downs(), 2);
}

TEST(ClientBackoffTest, RealDelaysBetweenAttemptsGrowAsSet) {
  // Each attempt is accepted and closed at once, before `ready`: the delays double.
  RawListener listener;
  LinkRun run(listener.URL());
  run.client.MinBackoff = 40ms;
  run.client.MaxBackoff = 160ms;
  run.Start();
  std::vector<base::TimePoint> at;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(listener.AcceptAndClose());
    at.push_back(base::SteadyClock::now());
  }
  run.Stop();
  const base::Duration bases[] = {40ms, 80ms, 160ms, 160ms};
  for (size_t i = 0; i < std::size(bases); ++i) {
    base::Duration gap = at[i + 1] - at[i];
    EXPECT_GE(gap, bases[i] * 4 / 5) << i;
    EXPECT_LT(gap, bases[i] * 6 / 5 + 5s) << i;  // wide: only the lower bound is exact
  }
}

}  // namespace
}  // namespace pelmora::link
