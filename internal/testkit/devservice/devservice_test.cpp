#include "internal/testkit/devservice/devservice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/testkit/devservice/test_client.h"

namespace pelmora::testkit {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace json = base::json;

struct PairingReply {
  std::string code, poll_token, verify_url;
  static constexpr auto kJsonFields = std::make_tuple(
      json::F("code", &PairingReply::code), json::F("pollToken", &PairingReply::poll_token),
      json::F("verifyUrl", &PairingReply::verify_url));
};

struct PollReply {
  std::optional<std::string> status, token;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("status", &PollReply::status), json::F("token", &PollReply::token));
};

struct ReadyReply {
  std::string t, user_email, boot_id;
  std::optional<std::string> latest_version;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("t", &ReadyReply::t), json::F("userEmail", &ReadyReply::user_email),
                      json::F("bootId", &ReadyReply::boot_id),
                      json::F("latestVersion", &ReadyReply::latest_version));
};

std::string Hello(std::string_view token) {
  return R"({"t":"hello","token":")" + std::string(token) + R"(","version":"1.0.0","os":"darwin"})";
}

// A service with one thread-safe log the tests can look at.
class DevServiceTest : public ::testing::Test {
 protected:
  void StartService(DevServiceOptions opts = {}) {
    opts.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    svc_ = std::make_unique<DevService>(std::move(opts));
    ASSERT_TRUE(svc_->Start()) << "start";
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  base::Result<TestHttpReply> Post(std::string_view path, std::string body,
                                   std::vector<Header> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return HttpDo({.method = "POST",
                   .url = svc_->BaseURL() + std::string(path),
                   .body = std::move(body),
                   .headers = std::move(headers)});
  }

  PairingReply StartPairing() {
    auto r = Post("/app/pair/start", "{}");
    EXPECT_TRUE(r) << base::ErrorText(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->HeaderValue("Content-Type"), "application/json");
    auto p = json::Decode<PairingReply>(r->body);
    EXPECT_TRUE(p) << r->body;
    return p ? *p : PairingReply{};
  }

  PollReply Poll(const std::string& poll_token) {
    auto r = Post("/app/pair/poll", R"({"pollToken":")" + poll_token + R"("})");
    EXPECT_TRUE(r) << base::ErrorText(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    auto p = json::Decode<PollReply>(r->body);
    EXPECT_TRUE(p) << r->body;
    return p ? *p : PollReply{};
  }

  // A connection whose `hello` was answered with `ready`; *ready gets that message.
  std::unique_ptr<TestWsClient> Connected(std::string_view token = "tok",
                                          std::string* ready = nullptr) {
    auto c = TestWsClient::Connect(svc_->WebSocketURL());
    EXPECT_TRUE(c) << base::ErrorText(c);
    if (!c) return nullptr;
    EXPECT_TRUE((*c)->SendText(Hello(token)));
    auto m = (*c)->Read();
    EXPECT_TRUE(m) << base::ErrorText(m);
    if (!m) return nullptr;
    EXPECT_THAT(m->data, HasSubstr(R"("t":"ready")"));
    if (ready) *ready = m->data;
    return std::move(*c);
  }

  // The log outlives the service, which logs until it has stopped.
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::unique_ptr<DevService> svc_;
};

// --- the port --------------------------------------------------------------------------------

// A socket bound to a loopback port without listening: what a connection's local end looks like
// to a later bind of that port.
struct HeldPort {
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t n = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      ADD_FAILURE() << "cannot hold a port";
    }
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { Release(); }
  void Release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
  uint16_t port = 0;
};

TEST(DevServicePortTest, AFixedPortHeldByAnotherSocketIsWaitedForOnlyWhenAsked) {
  HeldPort held;
  DevService at_once({.port = held.port});
  auto st = at_once.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "listen 127.0.0.1:" + std::to_string(held.port) + ": Address already in use");

  DevService waiting({.port = held.port, .port_wait = kFixedPortWait});
  auto started = std::async(std::launch::async, [&] { return waiting.Start(); });
  EXPECT_EQ(started.wait_for(300ms), std::future_status::timeout) << "waits while it is held";
  held.Release();
  st = started.get();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(waiting.Port(), held.port);
}

// --- pairing ---------------------------------------------------------------------------------

TEST_F(DevServiceTest, PairingStartsPendingAndHandsOutTheTokenOnceConfirmed) {
  StartService({.token = "secret-token"});
  PairingReply p = StartPairing();
  EXPECT_THAT(p.code, ::testing::MatchesRegex("[A-Z2-9]{4}-[A-Z2-9]{4}"));
  EXPECT_EQ(p.poll_token.size(), 22u);
  EXPECT_EQ(p.verify_url, svc_->BaseURL() + "/pair/" + p.code);

  PollReply pending = Poll(p.poll_token);
  EXPECT_EQ(pending.status, "pending");
  EXPECT_FALSE(pending.token.has_value());  // no token member before confirmation

  auto seen = svc_->WaitForPairing(1);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->code, p.code);
  EXPECT_EQ(seen->poll_token, p.poll_token);
  EXPECT_EQ(seen->polls, 1u);
  EXPECT_EQ(seen->state, PairState::kPending);

  ASSERT_TRUE(svc_->ConfirmPairing());  // the latest
  PollReply done = Poll(p.poll_token);
  EXPECT_EQ(done.status, "confirmed");
  EXPECT_EQ(done.token, "secret-token");
  EXPECT_EQ(Poll(p.poll_token).token, "secret-token");  // asked again, same answer
  EXPECT_TRUE(svc_->ConfirmPairing(p.code));            // twice is no error

  // The token never reaches the log.
  for (const std::string& line : Log()) EXPECT_THAT(line, ::testing::Not(HasSubstr("secret")));
}

TEST_F(DevServiceTest, WithoutAConfiguredTokenEachPairingGetsItsOwnAndHelloAcceptsIt) {
  StartService();
  PairingReply a = StartPairing();
  PairingReply b = StartPairing();
  EXPECT_NE(a.code, b.code);
  EXPECT_NE(a.poll_token, b.poll_token);
  ASSERT_TRUE(svc_->ConfirmPairing(a.code));
  ASSERT_TRUE(svc_->ConfirmPairing(b.code));
  std::string ta = *Poll(a.poll_token).token, tb = *Poll(b.poll_token).token;
  EXPECT_NE(ta, tb);
  EXPECT_TRUE(Connected(ta));
  EXPECT_EQ(svc_->Pairings().size(), 2u);
}

TEST_F(DevServiceTest, AutoConfirmAnswersTheFirstPollWithTheToken) {
  StartService({.token = "tok", .auto_confirm = true});
  PairingReply p = StartPairing();
  PollReply r = Poll(p.poll_token);
  EXPECT_EQ(r.status, "confirmed");
  EXPECT_EQ(r.token, "tok");
}

TEST_F(DevServiceTest, PagesConfirmThroughTheButtonAndRefuseForeignOrigins) {
  StartService({.token = "tok"});
  PairingReply p = StartPairing();

  auto page = HttpDo({.url = p.verify_url});
  ASSERT_TRUE(page) << base::ErrorText(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->HeaderValue("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page->body, HasSubstr(p.code));
  std::string action = "/pair/" + p.code + "/confirm";
  EXPECT_THAT(page->body, HasSubstr("<form method=\"post\" action=\"" + action + "\">"));

  // A page of another site cannot confirm in the person's browser.
  auto foreign = Post(action, "", {{"Origin", "http://evil.test"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(Poll(p.poll_token).status, "pending");

  auto ok = Post(action, "", {{"Origin", svc_->BaseURL()}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(Poll(p.poll_token).token, "tok");
  auto after = HttpDo({.url = p.verify_url});
  ASSERT_TRUE(after);
  EXPECT_THAT(after->body, HasSubstr("Confirmed"));
  EXPECT_THAT(after->body, ::testing::Not(HasSubstr("<form")));

  auto unknown = HttpDo({.url = svc_->BaseURL() + "/pair/NOPE-<b>"});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_THAT(unknown->body, ::testing::Not(HasSubstr("<b>")));
}

TEST_F(DevServiceTest, ExpiredPairingsAnswerExpiredAndCannotBeConfirmed) {
  StartService({.token = "tok", .pair_expiry = 1ns});
  PairingReply timed_out = StartPairing();
  PollReply r = Poll(timed_out.poll_token);
  EXPECT_EQ(r.status, "expired");
  EXPECT_FALSE(r.token.has_value());
  EXPECT_FALSE(svc_->ConfirmPairing(timed_out.code));
  auto page = Post("/pair/" + timed_out.code + "/confirm", "");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 410);
  EXPECT_EQ(Poll(timed_out.poll_token).status, "expired");
}

TEST_F(DevServiceTest, ExpirePairingEndsAPendingPairingNow) {
  StartService({.token = "tok"});
  PairingReply p = StartPairing();
  ASSERT_TRUE(svc_->ExpirePairing());
  EXPECT_EQ(Poll(p.poll_token).status, "expired");
  EXPECT_EQ(svc_->Pairings().at(0).state, PairState::kExpired);
  EXPECT_FALSE(svc_->ExpirePairing("ZZZZ-ZZZZ"));
}

TEST_F(DevServiceTest, MalformedPairingRequestsAreRefused) {
  StartService();
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"POST", "/app/pair/start", "not json", 400},
      {"POST", "/app/pair/start", "[]", 400},
      {"POST", "/app/pair/poll", "{}", 400},
      {"POST", "/app/pair/poll", R"({"pollToken":7})", 400},
      {"POST", "/app/pair/poll", R"({"pollToken":"unknown"})", 404},
      {"GET", "/app/pair/start", "", 405},
      {"POST", "/elsewhere", "{}", 404},
  };
  for (const Case& c : cases) {
    auto r = HttpDo({.method = c.method, .url = svc_->BaseURL() + c.path, .body = c.body});
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.body;
  }
  EXPECT_TRUE(svc_->Pairings().empty());
}

TEST_F(DevServiceTest, RequestsAreRecordedAsReceived) {
  StartService();
  StartPairing();
  auto reqs = svc_->WaitForRequests("/app/pair/start", 1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/app/pair/start");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[0].HeaderValue("content-type"), "application/json");
  ASSERT_TRUE(HttpDo({.url = svc_->BaseURL() + "/pair/X?y=1"}));
  EXPECT_EQ(svc_->Requests().back().path, "/pair/X");
  EXPECT_EQ(svc_->Requests().back().target, "/pair/X?y=1");
}

// --- scripted HTTP answers -------------------------------------------------------------------

TEST_F(DevServiceTest, ScriptedAnswersReplaceTheServicesOwnAsManyTimesAsAsked) {
  StartService();
  std::string huge = R"({"code":")" + std::string((1u << 20) + 10, 'c') + R"("})";
  struct Case {
    std::string name;
    HttpAnswer answer;
    int status;
    std::string body;
    std::string location;
  } cases[] = {
      {"status", HttpAnswer::Json(503, "{}"), 503, "{}", ""},
      {"redirect", HttpAnswer::Redirect(302, "/redirected"), 302, "see /redirected\n",
       "/redirected"},
      {"missing member", HttpAnswer::Json(200, R"({"code":"A","pollToken":"B"})"), 200,
       R"({"code":"A","pollToken":"B"})", ""},
      {"not json", HttpAnswer::Text(200, "<html>oops"), 200, "<html>oops", ""},
      {"over 1 MiB", HttpAnswer::Json(200, huge), 200, huge, ""},
  };
  for (const Case& c : cases) {
    svc_->Script("/app/pair/start", c.answer);
    auto r = Post("/app/pair/start", "{}");
    ASSERT_TRUE(r) << c.name << ": " << base::ErrorText(r);
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->HeaderValue("Location"), c.location) << c.name;
  }
  EXPECT_TRUE(svc_->Pairings().empty());
  EXPECT_EQ(StartPairing().verify_url.empty(), false);  // used up: the service answers again
  EXPECT_TRUE(svc_->WaitForRequests("/redirected", 1, 0s).empty());  // nobody followed

  svc_->Script("/app/pair/poll", HttpAnswer::Json(500, "{}"), 0);  // until cleared
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Post("/app/pair/poll", "{}")->status, 500);
  svc_->ClearScripts();
  EXPECT_EQ(Post("/app/pair/poll", "{}")->status, 400);
}

TEST_F(DevServiceTest, ScriptedAnswersQueueUpPerPath) {
  StartService();
  svc_->Script("/app/pair/poll", HttpAnswer::Json(500, "{}"), 2);
  svc_->Script("/app/pair/poll", HttpAnswer::Json(200, R"({"status":"expired"})"));
  EXPECT_EQ(Post("/app/pair/poll", "{}")->status, 500);
  EXPECT_EQ(Post("/app/pair/poll", "{}")->status, 500);
  EXPECT_EQ(Post("/app/pair/poll", "{}")->body, R"({"status":"expired"})");
  EXPECT_EQ(Post("/app/pair/poll", "{}")->status, 400);
}

TEST_F(DevServiceTest, SlowAnswersHoldBackTheHeadOrTheBody) {
  StartService();
  // A client with a short limit gives up while the service waits.
  HttpAnswer slow_head = HttpAnswer::Json(200, "{}");
  slow_head.delay_head = 1h;
  svc_->Script("/app/pair/start", slow_head);
  auto r = HttpDo({.method = "POST", .url = svc_->BaseURL() + "/app/pair/start", .limit = 200ms});
  EXPECT_FALSE(r);

  HttpAnswer slow_body = HttpAnswer::Json(200, R"({"status":"pending"})");
  slow_body.delay_body = 1h;
  svc_->Script("/app/pair/poll", slow_body);
  r = HttpDo({.method = "POST", .url = svc_->BaseURL() + "/app/pair/poll", .limit = 200ms});
  EXPECT_FALSE(r);

  // A short delay is waited out and the whole answer arrives.
  slow_body.delay_body = 20ms;
  svc_->Script("/app/pair/poll", slow_body);
  r = HttpDo({.method = "POST", .url = svc_->BaseURL() + "/app/pair/poll"});
  ASSERT_TRUE(r) << base::ErrorText(r);
  EXPECT_EQ(r->body, R"({"status":"pending"})");

  // Answers still waiting do not hold up Stop.
  svc_->Script("/app/pair/start", slow_head);
  auto waiting = std::async(std::launch::async, [&] {
    return HttpDo({.method = "POST", .url = svc_->BaseURL() + "/app/pair/start", .limit = 1h});
  });
  ASSERT_EQ(svc_->WaitForRequests("/app/pair/start", 2).size(), 2u);
  svc_->Stop();
  EXPECT_FALSE(waiting.get());
}

// --- WebSocket /app --------------------------------------------------------------------------

TEST_F(DevServiceTest, HelloIsAnsweredWithReadyAndPingWithPong) {
  StartService({.token = "tok", .latest_version = "1.2.3", .boot_id = "boot-7"});
  std::string ready;
  auto c = Connected("tok", &ready);
  ASSERT_TRUE(c);
  EXPECT_EQ(ready, R"({"t":"ready","userEmail":"dev@pelmora.test","latestVersion":"1.2.3",)"
                   R"("bootId":"boot-7"})");
  ASSERT_TRUE(c->SendText(R"({"t":"ping"})"));
  auto pong = c->Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, R"({"t":"pong"})");
  EXPECT_FALSE(pong->binary);

  // Later sessions see the new `ready` members; an empty latestVersion is left out.
  svc_->SetReady("me@x.test", "", "boot-8");
  std::string second;
  ASSERT_TRUE(Connected("tok", &second));
  EXPECT_EQ(second, R"({"t":"ready","userEmail":"me@x.test","bootId":"boot-8"})");

  auto conn = svc_->Connection(1);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->hello_ok);
  EXPECT_TRUE(conn->open);
  EXPECT_EQ(conn->target, "/app");
  EXPECT_EQ(svc_->Connections(), 2u);
}

TEST_F(DevServiceTest, BadFirstMessagesAreRefusedWithACloseCode) {
  struct Case {
    std::string name, token, first;
    bool binary;
    uint16_t code;
  } cases[] = {
      {"wrong token", "tok", Hello("other"), false, 4403},
      {"empty token", "", Hello(""), false, 4403},
      {"no token", "tok", R"({"t":"hello"})", false, 4403},
      {"token not text", "tok", R"({"t":"hello","token":5})", false, 4403},
      {"not a hello", "tok", R"({"t":"ping"})", false, 1008},
      {"not json", "tok", "hello", false, 1008},
      {"binary hello", "tok", Hello("tok"), true, 1008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartService({.token = c.token});
    auto ws = TestWsClient::Connect(svc_->WebSocketURL());
    ASSERT_TRUE(ws);
    ASSERT_TRUE(c.binary ? (*ws)->SendBinary(c.first) : (*ws)->SendText(c.first));
    EXPECT_FALSE((*ws)->Read());
    EXPECT_EQ((*ws)->CloseCode(), c.code);
    auto end = svc_->WaitForEnd(1);
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->hello_ok);
    EXPECT_EQ(end->end, "closed by the service (code " + std::to_string(c.code) + ")");
    EXPECT_EQ(svc_->Frames().at(0).data, c.first);
  }
}

TEST_F(DevServiceTest, UnpairRevokesTheComputerUnlessToldToStaySilent) {
  StartService();
  // Silent: recorded, not answered; the computer stays paired.
  svc_->AnswerUnpair(false);
  auto c = Connected("tok");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText(R"({"t":"unpair"})"));
  ASSERT_TRUE(c->SendText(R"({"t":"ping"})"));
  auto m = c->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"t":"pong"})");
  EXPECT_EQ(svc_->Unpairs(), 1u);

  // Answered: revoked, and its token is refused from then on.
  svc_->AnswerUnpair(true);
  ASSERT_TRUE(c->SendText(R"({"t":"unpair"})"));
  m = c->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"t":"revoked"})");
  EXPECT_EQ(svc_->Unpairs(), 2u);
  auto again = TestWsClient::Connect(svc_->WebSocketURL());
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->SendText(Hello("tok")));
  EXPECT_FALSE((*again)->Read());
  EXPECT_EQ((*again)->CloseCode(), 4403);
}

TEST_F(DevServiceTest, EveryMessageIsRecordedByteForByteInOrderWithItsConnection) {
  StartService();
  auto a = Connected("tok");
  ASSERT_TRUE(a);
  auto b = Connected("tok");
  ASSERT_TRUE(b);
  std::string bytes("\x00\xff{\"t\":\x80", 8);
  ASSERT_TRUE(a->SendBinary(bytes));
  ASSERT_TRUE(b->SendText(R"({"t":"chat_put","x":"\u003c"})"));
  ASSERT_TRUE(a->SendText("not json at all"));
  ASSERT_TRUE(a->SendText(R"({"t":"ping"})"));
  ASSERT_TRUE(a->Read());  // the pong: the ping was handled, so everything before it was too
  ASSERT_EQ(svc_->WaitForFrames("ping").size(), 1u);
  ASSERT_EQ(svc_->WaitForFrames("chat_put").size(), 1u);

  std::vector<WsFrame> frames = svc_->Frames();
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0].conn, 1u);
  EXPECT_EQ(frames[0].kind, "hello");
  EXPECT_EQ(frames[1].conn, 2u);
  EXPECT_EQ(frames[1].kind, "hello");
  auto binary = svc_->WaitForFrames([](const WsFrame& f) { return f.binary; });
  ASSERT_EQ(binary.size(), 1u);
  EXPECT_EQ(binary[0].conn, 1u);
  EXPECT_EQ(binary[0].data, bytes);
  EXPECT_EQ(binary[0].kind, "");
  // Between connections only the order within each is certain.
  std::vector<std::string> on_a;
  for (const WsFrame& f : frames) {
    if (f.conn == 1) on_a.push_back(f.data);
  }
  EXPECT_EQ(on_a,
            (std::vector<std::string>{Hello("tok"), bytes, "not json at all", R"({"t":"ping"})"}));
  auto put = svc_->WaitForFrames([](const WsFrame& f) { return f.conn == 2 && !f.binary; }, 2);
  ASSERT_EQ(put.size(), 2u);
  EXPECT_EQ(put[1].data, R"({"t":"chat_put","x":"\u003c"})");
  EXPECT_EQ(svc_->Connection(1)->messages, 4u);

  // A wait that cannot be met answers what there is when the limit passes.
  EXPECT_TRUE(svc_->WaitForFrames("run_end", 1, 10ms).empty());
}

// --- chat uploads -------------------------------------------------------------------------

std::string PutText(std::string_view req, std::string_view chat, int from, std::string_view items,
                    bool running = false) {
  return R"({"t":"chat_put","reqId":")" + std::string(req) + R"(","chatId":")" + std::string(chat) +
         R"(","engine":"claude","model":"m","title":"T","from":)" + std::to_string(from) +
         R"(,"items":[)" + std::string(items) + R"(],"running":)" + (running ? "true" : "false") +
         "}";
}

std::string Ack(std::string_view req, std::string_view chat, bool ok, std::string_view error,
                int have) {
  std::string e = error.empty() ? "" : R"(,"error":")" + std::string(error) + R"(")";
  return R"({"t":"chat_put_ack","reqId":")" + std::string(req) + R"(","chatId":")" +
         std::string(chat) + R"(","ok":)" + (ok ? "true" : "false") + e + R"(,"have":)" +
         std::to_string(have) + "}";
}

constexpr std::string_view kA = R"({"kind":"user","text":"a"})";
constexpr std::string_view kB = R"({"kind":"assistant","text":"b"})";
constexpr std::string_view kC = R"({"kind":"tool","name":"n","summary":"s","ok":true})";

// What the client reads next, as text ("" when nothing came).
std::string Next(TestWsClient& c) {
  auto m = c.Read();
  return m ? m->data : std::string();
}

TEST_F(DevServiceTest, ChatPutsAreStoredByIndexAndAcknowledgedWithTheCountHeld) {
  StartService();
  auto c = Connected();
  ASSERT_TRUE(c);
  auto send = [&](const std::string& text) {
    EXPECT_TRUE(c->SendText(text));
    return Next(*c);
  };
  std::string ab = std::string(kA) + "," + std::string(kB);
  EXPECT_EQ(send(PutText("q1", "c1", 0, ab, true)), Ack("q1", "c1", true, "", 2));
  // Beyond what is held: a gap, answered with the count held.
  EXPECT_EQ(send(PutText("q2", "c1", 3, kC)), Ack("q2", "c1", false, "gap", 2));
  // An empty request (only the running flag) changes nothing but the flag.
  EXPECT_EQ(send(PutText("q3", "c1", 2, "")), Ack("q3", "c1", true, "", 2));
  EXPECT_EQ(send(PutText("q4", "c1", 2, kC)), Ack("q4", "c1", true, "", 3));
  EXPECT_EQ(send(R"({"t":"chat_put","reqId":"q5","from":0,"items":[]})"),
            Ack("q5", "", false, "bad", 0));
  EXPECT_EQ(send(PutText("q6", "c2", -1, kA)), Ack("q6", "c2", false, "bad", 0));

  auto chat = svc_->Chat("c1");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->items,
            (std::vector<std::string>{std::string(kA), std::string(kB), std::string(kC)}));
  EXPECT_EQ(chat->engine, "claude");
  EXPECT_EQ(chat->title, "T");
  EXPECT_FALSE(chat->running);
  EXPECT_FALSE(svc_->Chat("c2"));
  EXPECT_TRUE(svc_->ChatPutConflicts().empty());
  EXPECT_TRUE(svc_->ChatPutResends().empty());
  EXPECT_THAT(Log(), testing::Contains(HasSubstr("`chat_put` (")));
}

TEST_F(DevServiceTest, ChatPutsRecordConflictsAndItemsSentAgainOnAConnectionThatHadThem) {
  StartService();
  auto first = Connected();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->SendText(PutText("q1", "c1", 0, std::string(kA) + "," + std::string(kB))));
  EXPECT_EQ(Next(*first), Ack("q1", "c1", true, "", 2));
  // Sent again on the connection that had them acknowledged: recorded, stored as before.
  ASSERT_TRUE(first->SendText(PutText("q2", "c1", 1, std::string(kB) + "," + std::string(kC))));
  EXPECT_EQ(Next(*first), Ack("q2", "c1", true, "", 3));
  // On a new connection the same items again are no resend; a different one is a conflict.
  auto second = Connected();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->SendText(PutText("q3", "c1", 0, std::string(kA) + "," + std::string(kC))));
  EXPECT_EQ(Next(*second), Ack("q3", "c1", true, "", 3));

  auto resends = svc_->ChatPutResends();
  ASSERT_EQ(resends.size(), 1u);
  EXPECT_EQ(resends[0].conn, 1u);
  EXPECT_EQ(resends[0].chat, "c1");
  EXPECT_EQ(resends[0].index, 1u);
  auto conflicts = svc_->ChatPutConflicts();
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].index, 1u);
  EXPECT_EQ(conflicts[0].held, kB);
  EXPECT_EQ(conflicts[0].got, kC);
  EXPECT_EQ(svc_->Chat("c1")->items[1], kC);
}

TEST_F(DevServiceTest, ScriptedChatPutAnswersComeFirstInOrder) {
  StartService();
  using Reply = ChatPutScript::Reply;
  svc_->ScriptChatPut({.reply = Reply::kOwn});
  svc_->ScriptChatPut({.error = "busy"});
  svc_->ScriptChatPut({.error = "too_big"});
  svc_->ScriptChatPut({.error = "gap"});
  svc_->ScriptChatPut({.error = "full", .store = true});
  svc_->ScriptChatPut({.reply = Reply::kNone, .store = true});
  svc_->ScriptChatPut({.reply = Reply::kDrop, .store = true});
  auto c = Connected();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText(PutText("q0", "c0", 0, kA)));
  EXPECT_EQ(Next(*c), Ack("q0", "c0", true, "", 1));
  ASSERT_TRUE(c->SendText(PutText("q1", "c1", 0, kA)));
  EXPECT_EQ(Next(*c), Ack("q1", "c1", false, "busy", 0));
  ASSERT_TRUE(c->SendText(PutText("q2", "c1", 0, kA)));
  EXPECT_EQ(Next(*c), Ack("q2", "c1", false, "too_big", 0));
  ASSERT_TRUE(c->SendText(PutText("q3", "c1", 0, kA)));
  EXPECT_EQ(Next(*c), Ack("q3", "c1", false, "gap", 0));
  EXPECT_FALSE(svc_->Chat("c1"));  // none of these stored anything
  ASSERT_TRUE(c->SendText(PutText("q4", "c1", 0, kA)));
  EXPECT_EQ(Next(*c), Ack("q4", "c1", false, "full", 1));
  // No answer but stored; then stored and dropped instead of answered.
  ASSERT_TRUE(c->SendText(PutText("q5", "c1", 1, kB)));
  ASSERT_TRUE(c->SendText(PutText("q6", "c1", 2, kC)));
  EXPECT_FALSE(c->Read());
  ASSERT_TRUE(svc_->WaitForEnd(1));
  EXPECT_EQ(svc_->Connection(1)->end, "dropped by the service");
  EXPECT_EQ(svc_->Chat("c1")->items.size(), 3u);

  // Unscripted again on the next connection.
  auto d = Connected();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->SendText(PutText("q7", "c1", 3, "")));
  EXPECT_EQ(Next(*d), Ack("q7", "c1", true, "", 3));
}

TEST_F(DevServiceTest, ChatPutsAreNotAnsweredWhileStalledAndChatGoneReachesTheClient) {
  StartService();
  auto c = Connected();
  ASSERT_TRUE(c);
  svc_->Stall(true);
  ASSERT_TRUE(c->SendText(PutText("q1", "c1", 0, kA)));
  ASSERT_EQ(svc_->WaitForFrames("chat_put").size(), 1u);
  svc_->Stall(false);
  ASSERT_TRUE(svc_->SendChatGone("c1"));
  EXPECT_EQ(Next(*c), R"({"t":"chat_gone","chatId":"c1"})");
  EXPECT_FALSE(svc_->Chat("c1"));
  EXPECT_FALSE(svc_->WaitForChatItems("c1", 1, 10ms));
}

// --- chat runs --------------------------------------------------------------------------------

struct TokenAck {
  std::string t, run_id, token, mcp_url, memo, error;
  std::optional<bool> ok;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("t", &TokenAck::t), json::F("runId", &TokenAck::run_id),
                      json::F("token", &TokenAck::token), json::F("mcpUrl", &TokenAck::mcp_url),
                      json::F("memo", &TokenAck::memo), json::F("error", &TokenAck::error),
                      json::F("ok", &TokenAck::ok));
};

std::string TokenText(std::string_view run) {
  return R"({"t":"run_token","runId":")" + std::string(run) + R"(","active":["r0",")" +
         std::string(run) +
         R"("],"chat":"c1","files":[{"id":"img-1","original":"abc"}],"target":{"kind":"browser","id":"t1"},"engine":"claude"})";
}

TEST_F(DevServiceTest, RunTokensAreGrantedWithAFreshTokenAndTheToolEndpoint) {
  StartService({.run_memo = "메모 <b>"});
  auto c = Connected();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText(TokenText("r1")));
  const std::string first = Next(*c);
  ASSERT_TRUE(c->SendText(TokenText("r2")));
  const std::string second = Next(*c);

  auto a1 = json::Decode<TokenAck>(first);
  auto a2 = json::Decode<TokenAck>(second);
  ASSERT_TRUE(a1 && a2) << first;
  EXPECT_EQ(first, R"({"t":"run_token_ack","runId":"r1","ok":true,"token":")" + a1->token +
                       R"(","mcpUrl":")" + svc_->BaseURL() +
                       R"(/mcp","memo":"메모 \u003cb\u003e"})");
  EXPECT_FALSE(a1->token.empty());
  EXPECT_NE(a1->token, a2->token);

  auto tokens = svc_->RunTokens();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].conn, 1u);
  EXPECT_EQ(tokens[0].run_id, "r1");
  EXPECT_EQ(tokens[0].active, (std::vector<std::string>{"r0", "r1"}));
  EXPECT_EQ(tokens[0].chat, "c1");
  EXPECT_EQ(tokens[0].files, R"([{"id":"img-1","original":"abc"}])");
  EXPECT_EQ(tokens[0].target, R"({"kind":"browser","id":"t1"})");
  EXPECT_EQ(tokens[0].engine, "claude");
  EXPECT_EQ(tokens[0].tokens, std::vector<std::string>{a1->token});

  // The ends and deletions are recorded; the tokens never reach the log.
  ASSERT_TRUE(
      c->SendText(R"({"t":"run_end","runId":"r1","usage":{"in":1,"cw":2,"cr":3,"out":4}})"));
  ASSERT_TRUE(c->SendText(R"({"t":"run_end","runId":"r2"})"));
  ASSERT_TRUE(c->SendText(R"({"chatId":"c9","t":"chat_del"})"));
  ASSERT_EQ(svc_->WaitForFrames("chat_del").size(), 1u);
  auto ends = svc_->WaitForRunEnds(2);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].run_id, "r1");
  EXPECT_EQ(ends[0].usage, R"({"in":1,"cw":2,"cr":3,"out":4})");
  EXPECT_EQ(ends[1].run_id, "r2");
  EXPECT_EQ(ends[1].usage, "");
  auto dels = svc_->ChatDels();
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(dels[0].chat_id, "c9");
  for (const std::string& line : Log()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr(a1->token)));
    EXPECT_THAT(line, ::testing::Not(HasSubstr(a2->token)));
  }
  EXPECT_THAT(Log(), testing::Contains(HasSubstr("`run_token` (")));
}

TEST_F(DevServiceTest, ScriptedRunTokenAnswers) {
  StartService();
  using Reply = RunTokenScript::Reply;
  svc_->ScriptRunToken({.reply = Reply::kRefuse, .error = "too_many"});
  svc_->ScriptRunToken({.reply = Reply::kRefuse});
  svc_->ScriptRunToken({.twice = true});
  svc_->ScriptRunToken({.run_id = "ghost"});
  svc_->ScriptRunToken({.reply = Reply::kNone});
  svc_->ScriptRunToken({.delay = 200ms});
  auto c = Connected();
  ASSERT_TRUE(c);
  auto ask = [&](std::string_view run) { EXPECT_TRUE(c->SendText(TokenText(run))); };
  ask("r1");
  EXPECT_EQ(Next(*c), R"({"t":"run_token_ack","runId":"r1","ok":false,"error":"too_many"})");
  ask("r2");
  EXPECT_EQ(Next(*c), R"({"t":"run_token_ack","runId":"r2","ok":false})");
  ask("r3");
  auto g1 = json::Decode<TokenAck>(Next(*c));
  auto g2 = json::Decode<TokenAck>(Next(*c));
  ASSERT_TRUE(g1 && g2);
  EXPECT_EQ(g1->run_id, "r3");
  EXPECT_EQ(g2->run_id, "r3");
  EXPECT_NE(g1->token, g2->token);
  ask("r4");
  auto ghost = json::Decode<TokenAck>(Next(*c));
  ASSERT_TRUE(ghost);
  EXPECT_EQ(ghost->run_id, "ghost");
  EXPECT_TRUE(ghost->ok.value_or(false));
  ask("r5");  // never answered
  ask("r6");  // answered later
  auto late = json::Decode<TokenAck>(Next(*c));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->run_id, "r6");
  ask("r7");  // the service's own way again
  auto own = json::Decode<TokenAck>(Next(*c));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->run_id, "r7");

  auto tokens = svc_->RunTokens();
  ASSERT_EQ(tokens.size(), 7u);
  EXPECT_TRUE(tokens[0].tokens.empty());
  EXPECT_EQ(tokens[2].tokens.size(), 2u);
  EXPECT_TRUE(tokens[4].tokens.empty());

  // Stalled: recorded, not answered.
  svc_->Stall(true);
  ask("r8");
  ASSERT_EQ(svc_->WaitForFrames("run_token", 8).size(), 8u);
  svc_->Stall(false);
  ASSERT_TRUE(svc_->Send(R"({"t":"pong"})"));
  EXPECT_EQ(Next(*c), R"({"t":"pong"})");
  EXPECT_TRUE(svc_->RunTokens().back().tokens.empty());

  // An answer still waiting to be sent does not hold up the end of the service.
  svc_->ScriptRunToken({.delay = 1h});
  ask("r9");
  ASSERT_EQ(svc_->WaitForFrames("run_token", 9).size(), 9u);
  svc_->Stop();
  EXPECT_FALSE(c->Read());
}

// --- chat panel, engine reports and app actions ----------------------------------------------

TEST_F(DevServiceTest, PanelPromptsAppActionsAndTheirAnswers) {
  StartService();
  auto c = Connected();
  ASSERT_TRUE(c);
  ASSERT_TRUE(svc_->SendPanelSend({.req_id = "q1",
                                   .chat_id = "c1",
                                   .is_new = true,
                                   .engine = "claude",
                                   .model = "opus",
                                   .text = "안녕 <b>",
                                   .lang = "ko"}));
  EXPECT_EQ(Next(*c),
            R"({"t":"panel_send","reqId":"q1","chatId":"c1","isNew":true,)"
            R"("engine":"claude","model":"opus","text":"안녕 \u003cb\u003e","lang":"ko"})");
  // Members left empty stay out, so a prompt without a request id can be sent.
  ASSERT_TRUE(svc_->SendPanelSend({.chat_id = "c1", .engine = "claude", .text = "x"}));
  EXPECT_EQ(Next(*c), R"({"t":"panel_send","chatId":"c1","engine":"claude","text":"x"})");
  ASSERT_TRUE(svc_->SendPanelStop("c1"));
  EXPECT_EQ(Next(*c), R"({"t":"panel_stop","chatId":"c1"})");
  ASSERT_TRUE(svc_->SendAppAction("a1", "status", "codex"));
  EXPECT_EQ(Next(*c), R"({"t":"app_action","id":"a1","action":"status","engine":"codex"})");
  ASSERT_TRUE(svc_->SendAppAction("", "restart", "claude"));
  EXPECT_EQ(Next(*c), R"({"t":"app_action","action":"restart","engine":"claude"})");

  // The app's answers are found by their ids; other kinds or ids do not match.
  ASSERT_TRUE(c->SendText(R"({"t":"app_action_result","id":"q1","ok":true})"));
  ASSERT_TRUE(c->SendText(R"({"t":"panel_send_ack","reqId":"q0","ok":true})"));
  ASSERT_TRUE(c->SendText(R"({"t":"panel_send_ack","reqId":"q1","ok":false,"error":"busy"})"));
  ASSERT_TRUE(c->SendText(R"({"t":"engines_state","engines":{"claude":"ready"}})"));
  ASSERT_TRUE(c->SendText(R"({"t":"app_action_result","id":"a1","ok":true,"state":"done"})"));
  ASSERT_TRUE(c->SendText(R"({"t":"engines_state","engines":{"claude":"missing"}})"));
  auto ack = svc_->WaitForPanelAck("q1");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->data, R"({"t":"panel_send_ack","reqId":"q1","ok":false,"error":"busy"})");
  auto result = svc_->WaitForAppActionResult("a1");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->data, R"({"t":"app_action_result","id":"a1","ok":true,"state":"done"})");
  ASSERT_EQ(svc_->WaitForFrames("engines_state", 2).size(), 2u);
  EXPECT_EQ(svc_->EnginesStates(),
            (std::vector<std::string>{R"({"t":"engines_state","engines":{"claude":"ready"}})",
                                      R"({"t":"engines_state","engines":{"claude":"missing"}})"}));
  EXPECT_FALSE(svc_->WaitForPanelAck("q9", 50ms));
}

// The loopback control of the local run: a prompt for the connected app, then its answer, the
// chat as uploaded and the latest engine report.
TEST_F(DevServiceTest, PromptControlSendsAPromptAndShowsTheChatAndTheEngines) {
  StartService();
  auto get = [&](std::string_view path, std::vector<Header> headers = {}) {
    auto r = HttpDo({.url = svc_->BaseURL() + std::string(path), .headers = std::move(headers)});
    EXPECT_TRUE(r) << base::ErrorText(r);
    return r ? *r : TestHttpReply{};
  };
  auto none = Post("/dev/prompt", R"({"text":"hi"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 409) << "no connection yet";
  EXPECT_EQ(get("/dev/engines").status, 404);

  auto c = Connected();
  ASSERT_TRUE(c);
  for (const char* body : {"", "[]", R"({"engine":"claude"})", R"({"text":""})"}) {
    auto bad = Post("/dev/prompt", body);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << body;
  }
  const Header foreign{"Origin", "https://evil.example"};
  auto refused = Post("/dev/prompt", R"({"text":"hi"})", {foreign});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(get("/dev/engines", {foreign}).status, 403);
  EXPECT_EQ(get("/dev/chat/x", {foreign}).status, 403);
  auto own = Post("/dev/prompt", R"({"text":"hi"})", {{"Origin", svc_->BaseURL()}});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 202) << "the service's own pages may";
  const std::string first = Next(*c);

  auto sent = Post("/dev/prompt", R"({"text":"hello","model":"opus","lang":"en"})");
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 202) << sent->body;
  auto doc = json::Document::Parse(sent->body);
  ASSERT_TRUE(doc);
  const std::string req(doc->Root().Member("reqId")->StringOrEmpty());
  const std::string chat(doc->Root().Member("chatId")->StringOrEmpty());
  EXPECT_FALSE(req.empty());
  EXPECT_NE(chat, "");
  EXPECT_THAT(first, ::testing::Not(HasSubstr(chat))) << "every prompt gets a chat of its own";
  EXPECT_EQ(Next(*c), R"({"t":"panel_send","reqId":")" + req + R"(","chatId":")" + chat +
                          R"(","isNew":true,"engine":"claude","model":"opus","text":"hello",)"
                          R"("lang":"en"})");
  EXPECT_EQ(get("/dev/chat/" + chat).body,
            R"({"chatId":")" + chat + R"(","ack":null,"chat":null})");

  // The app accepts, uploads the chat and reports its engines.
  const std::string ackText = R"({"t":"panel_send_ack","reqId":")" + req + R"(","ok":true})";
  ASSERT_TRUE(c->SendText(ackText));
  ASSERT_TRUE(c->SendText(R"({"t":"chat_put","reqId":"u1","chatId":")" + chat +
                          R"(","engine":"claude","model":"opus","title":"hello","from":0,)"
                          R"("items":[{"kind":"user","text":"hello"},)"
                          R"({"kind":"assistant","text":"hi there"}],"running":false})"));
  EXPECT_THAT(Next(*c), HasSubstr(R"("t":"chat_put_ack")"));
  ASSERT_TRUE(c->SendText(R"({"t":"engines_state","engines":{"claude":"ready"}})"));
  ASSERT_EQ(svc_->WaitForFrames("engines_state").size(), 1u);
  EXPECT_EQ(
      get("/dev/chat/" + chat).body,
      R"({"chatId":")" + chat + R"(","ack":)" + ackText +
          R"(,"chat":{"engine":"claude","model":"opus","title":"hello","running":false,)"
          R"("items":[{"kind":"user","text":"hello"},{"kind":"assistant","text":"hi there"}]}})");
  auto engines = get("/dev/engines");
  EXPECT_EQ(engines.status, 200);
  EXPECT_EQ(engines.body, R"({"t":"engines_state","engines":{"claude":"ready"}})");

  // A prompt for a chat that exists names it and is not new.
  auto again =
      Post("/dev/prompt", R"({"text":"more","chatId":")" + chat + R"(","engine":"codex"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 202);
  EXPECT_THAT(Next(*c), HasSubstr(R"("chatId":")" + chat + R"(","engine":"codex","text":"more"})"));
  EXPECT_EQ(get("/dev/chat/" + chat + "/x").status, 404);
  EXPECT_THAT(Log(), testing::Contains(HasSubstr("sent `panel_send`")));
}

// --- window relays: devices, quick automation, spaces, notices -------------------------------

// {"t":"quick","msg":<msg>}
std::string Quick(std::string_view msg) {
  return R"({"t":"quick","msg":)" + std::string(msg) + "}";
}

// The answers of a `chat_send` up to its end: the status and the echo of the prompt.
std::vector<std::string> RunStart(std::string_view chat, std::string_view text) {
  const std::string c(chat);
  return {Quick(R"({"t":"chat_event","chatId":")" + c +
                R"(","event":{"type":"status","text":"thinking"}})"),
          Quick(R"({"t":"chat_event","chatId":")" + c +
                R"(","event":{"type":"text_delta","text":"You said: "}})"),
          Quick(R"({"t":"chat_event","chatId":")" + c +
                R"(","event":{"type":"text_delta","text":")" + std::string(text) + R"("}})")};
}

// An error answer of the HTTP control.
struct Refusal {
  std::string error;
  static constexpr auto kJsonFields = std::make_tuple(json::F("error", &Refusal::error));
};

// The loopback control of computer control: a call the app can read goes to it as posted; a
// body that would reach the app as something else (a command beside `args`, no action) is
// refused with what to send instead, rather than sent for the app to refuse.
TEST_F(DevServiceTest, CallControlSendsReadableCallsAndRefusesTheRest) {
  StartService();
  const std::string desktop = "/dev/desktop_call", terminal = "/dev/terminal_call";
  auto none = Post(terminal, R"({"id":"t0","args":{"action":"run","command":"ls"}})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 409) << "no connection yet";
  auto c = Connected();
  ASSERT_TRUE(c);

  struct Case {
    std::string path, body;
    std::string sent;   // the message the app gets; empty when refused
    std::string fault;  // part of the refusal's text
  };
  const Case cases[] = {
      {desktop, R"({"id":"c1","tool":"desktop_list_apps"})",
       R"({"t":"desktop_call","id":"c1","tool":"desktop_list_apps"})"},
      {desktop, R"({"id":"c2","tool":"desktop_click","args":{"x":1, "y":2.50}})",
       R"({"t":"desktop_call","id":"c2","tool":"desktop_click","args":{"x":1, "y":2.50}})"},
      {desktop, R"({"ID":"c3","Tool":"desktop_list_apps","ARGS":{}})",
       R"({"t":"desktop_call","id":"c3","tool":"desktop_list_apps","args":{}})"},
      {desktop, R"({"id":"c4","tool":"desktop_click","x":1})", "",
       "a desktop call has no member `x`"},
      {desktop, R"({"id":"c5","tool":"desktop_type","args":"hello"})", "",
       "`args` must be a JSON object"},
      {desktop, R"({"id":"c6","tool":"desktop_type","args":null})", "",
       "`args` must be a JSON object"},
      {desktop, R"({"id":"c7","args":{}})", "", "`tool` must be a non-empty text"},
      {desktop, R"({"id":"","tool":"desktop_list_apps"})", "", "`id` must be a non-empty text"},
      {desktop, "[]", "", "the body is not a JSON object"},
      {terminal, R"({"id":"t1","args":{"action":"run","command":"uname -a"}})",
       R"({"t":"terminal_call","id":"t1","args":{"action":"run","command":"uname -a"}})"},
      // Which actions there are is the app's to say: it answers this one itself.
      {terminal, R"({"id":"t2","args":{"action":"Run"}})",
       R"({"t":"terminal_call","id":"t2","args":{"action":"Run"}})"},
      {terminal, R"({"id":"t3","command":"uname -a"})", "",
       "a terminal call has no member `command` (the command's own members go in `args`)"},
      {terminal, R"({"id":"t4","tool":"terminal","args":{"action":"run","command":"ls"}})", "",
       "a terminal call has no member `tool`"},
      {terminal, R"({"id":"t5"})", "", "`args` must be a JSON object"},
      {terminal, R"({"id":"t6","args":["run","ls"]})", "", "`args` must be a JSON object"},
      {terminal, R"({"id":"t7","args":{"command":"ls"}})", "",
       "`args` needs an `action` (run, read or stop)"},
      {terminal, R"({"args":{"action":"run","command":"ls"}})", "",
       "`id` must be a non-empty text"},
      {terminal, "action=run", "", "the body is not a JSON object"},
  };
  for (const auto& k : cases) {
    auto r = Post(k.path, k.body);
    ASSERT_TRUE(r) << k.body;
    if (!k.sent.empty()) {
      EXPECT_EQ(r->status, 202) << k.body << ": " << r->body;
      EXPECT_EQ(r->body, R"({"sent":true})");
      EXPECT_EQ(Next(*c), k.sent);
      continue;
    }
    EXPECT_EQ(r->status, 400) << k.body;
    auto refusal = json::Decode<Refusal>(r->body);
    ASSERT_TRUE(refusal) << r->body;
    EXPECT_THAT(refusal->error, HasSubstr(k.fault)) << k.body;
    const std::string form = k.path == desktop
                                 ? R"({"id":"c1","tool":"desktop_list_apps","args":{}})"
                                 : R"({"id":"t1","args":{"action":"run","command":"uname -a"}})";
    EXPECT_THAT(refusal->error, HasSubstr("; send for example " + form)) << k.body;
  }
  // Nothing refused reached the app: the next message it reads is this one.
  ASSERT_TRUE(svc_->Send(R"({"t":"latest","version":"9.9.9"})"));
  EXPECT_EQ(Next(*c), R"({"t":"latest","version":"9.9.9"})");
}

TEST_F(DevServiceTest, WindowRelayRequestsAreAnsweredAsTheServiceDoes) {
  StartService({.run_memo = "memo <1>"});
  auto c = TestWsClient::Connect(svc_->WebSocketURL());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->SendText(R"({"t":"hello","token":"tok","version":"1","os":"darwin",)"
                             R"("name":"Mia's Mac","machine":"ab12"})"));
  EXPECT_THAT(Next(**c), HasSubstr(R"("t":"ready")"));

  struct Case {
    std::string request;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {R"({"t":"devices_watch"})",
       {R"({"t":"devices","browsers":[{"id":"browser-1","name":"Chrome","os":"darwin",)"
        R"("online":true,"brand":"chrome"}],"computers":[{"id":"ab12","name":"Mia's Mac",)"
        R"("os":"darwin","online":true,"self":true}]})"}},
      {R"({"t":"quick_watch"})", {R"({"t":"quick_ready"})"}},
      {R"({"t":"quick_unwatch"})", {}},
      {Quick(R"({"t":"chat_sync","lang":"en"})"), {Quick(R"({"t":"chat_state","chats":[]})")}},
      {Quick(R"({"t":"chat_sync","chatId":"nope","lang":"en"})"),
       {Quick(R"({"t":"chat_state","chatId":"nope","items":[],"chats":[]})")}},
      {Quick(R"({"t":"chat_stop","chatId":"nope"})"), {Quick(R"({"t":"chat_state","chats":[]})")}},
      {Quick(R"({"t":"quick_settings_get","reqId":"g1"})"),
       {Quick(R"({"t":"quick_settings","reqId":"g1","rev":1,"memoRev":1,)"
              R"("settings":{"notify":{"done":true}}})")}},
      {Quick(R"({"t":"quick_settings_get","reqId":"g2","memo":true})"),
       {Quick(R"({"t":"quick_settings","reqId":"g2","rev":1,"memoRev":1,)"
              R"("settings":{"notify":{"done":true},"memo":"memo \u003c1\u003e"}})")}},
      {Quick(R"({"t":"routine_list","reqId":"r1","lang":"ko"})"),
       {Quick(R"({"t":"routines","reqId":"r1","routines":[]})")}},
      {Quick(R"({"t":"chat_unknown","reqId":"a1"})"), {}},
      {Quick(R"("not an object")"), {}},
      {R"({"t":"space_watch","on":true})",
       {R"({"t":"space_state","previews":true,"cards":[{"id":"browser-1","kind":"browser",)"
        R"("name":"Chrome","online":true},{"id":"ab12","kind":"computer","name":"Mia's Mac",)"
        R"("online":true}]})"}},
      {R"({"t":"space_watch","on":false})", {}},
      {R"({"t":"notify_stat","what":"sent","kind":"done","engine":"pelmora"})", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    ASSERT_TRUE((*c)->SendText(tc.request));
    for (const std::string& want : tc.answers) EXPECT_EQ(Next(**c), want);
    // Nothing more: the next answer is the pong.
    ASSERT_TRUE((*c)->SendText(R"({"t":"ping"})"));
    EXPECT_EQ(Next(**c), R"({"t":"pong"})");
  }
  EXPECT_EQ(svc_->CountFrames("quick_unwatch"), 1u);
  EXPECT_EQ(svc_->WaitForQuick("chat_unknown").size(), 1u);
  EXPECT_EQ(svc_->SpaceWatches(), (std::vector<bool>{true, false}));
  auto stats = svc_->WaitForNotifyStats(1);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].conn, 1u);
  EXPECT_EQ(stats[0].what, "sent");
  EXPECT_EQ(stats[0].kind, "done");
  EXPECT_EQ(stats[0].engine, "pelmora");

  // Lists and previews as a test sets them; empty lists stay lists.
  svc_->SetDevices({}, {DevDevice{.id = "m2", .name = "Work", .online = false, .locked = true}});
  svc_->SetSpacePreviews(false);
  ASSERT_TRUE((*c)->SendText(R"({"t":"devices_watch"})"));
  EXPECT_EQ(Next(**c), R"({"t":"devices","browsers":[],"computers":[{"id":"m2","name":"Work",)"
                       R"("online":false,"locked":true}]})");
  ASSERT_TRUE((*c)->SendText(R"({"t":"space_watch","on":true})"));
  EXPECT_EQ(Next(**c), R"({"t":"space_state","previews":false,"cards":[{"id":"m2",)"
                       R"("kind":"computer","name":"Work","online":false}]})");
  ASSERT_TRUE(svc_->SendDevices());
  EXPECT_THAT(Next(**c), HasSubstr(R"("t":"devices","browsers":[])"));
}

TEST_F(DevServiceTest, TheOtherScreensRequestsAreAnswered) {
  StartService();
  auto c = Connected();
  ASSERT_TRUE(c);
  // Each request and its answers; "~" begins a pattern for an answer with a fresh value.
  struct Case {
    std::string request;
    std::vector<std::string> answers;
  };
  const std::string routine = R"({"id":"routine-1","name":"Mail","text":"Sort my inbox",)"
                              R"("target":{"kind":"browser","id":"browser-1"}})";
  const std::string account =
      R"("profile":{"Name":"Dev Person","Plan":"Free"},"usage":{"Prompts this week":0,)"
      R"("Weekly limit":200},)";
  const std::vector<Case> cases = {
      {Quick(R"({"t":"routine_save","reqId":"r1","routine":{"name":" ","text":"x"}})"),
       {Quick(R"({"t":"routines","reqId":"r1","error":"bad"})")}},
      {Quick(R"({"t":"routine_save","reqId":"r2","routine":{"name":"Mail","text":"Sort my )"
             R"(inbox","target":{"kind":"browser","id":"browser-1"}}})"),
       {Quick(R"({"t":"routines","reqId":"r2","id":"routine-1","routines":[)" + routine + "]}")}},
      {Quick(R"({"t":"routine_save","reqId":"r3","routine":{"id":"routine-9","name":"a",)"
             R"("text":"b"}})"),
       {Quick(R"({"t":"routines","reqId":"r3","error":"not_found"})")}},
      {Quick(R"({"t":"routine_list","reqId":"r4"})"),
       {Quick(R"({"t":"routines","reqId":"r4","routines":[)" + routine + "]}")}},
      {Quick(R"({"t":"routine_delete","reqId":"r5","id":"routine-1"})"),
       {Quick(R"({"t":"routines","reqId":"r5","routines":[]})")}},
      {Quick(R"({"t":"routine_delete","reqId":"r6","id":"routine-1"})"),
       {Quick(R"({"t":"routines","reqId":"r6","error":"not_found"})")}},
      {Quick(R"({"t":"account_get","reqId":"a1"})"),
       {Quick(R"({"t":"account","reqId":"a1",)" + account +
              R"("sendPreview":false,"referral":{"code":"PEL-DEV0"}})")}},
      {Quick(R"({"t":"account_prefs","sendPreview":true})"),
       {Quick(R"({"t":"account",)" + account +
              R"("sendPreview":true,"referral":{"code":"PEL-DEV0"}})")}},
      {Quick(R"({"t":"account_referral","reqId":"a2","input":"pel-dev0"})"),
       {Quick(R"({"t":"account_referral","reqId":"a2","ok":false,"error":"own"})")}},
      {Quick(R"({"t":"account_referral","reqId":"a3","input":"a b"})"),
       {Quick(R"({"t":"account_referral","reqId":"a3","ok":false,"error":"bad"})")}},
      {Quick(R"({"t":"account_referral","reqId":"a4","input":" friend-7 "})"),
       {Quick(R"({"t":"account_referral","reqId":"a4","ok":true,"code":"FRIEND-7"})"),
        Quick(R"({"t":"account",)" + account +
              R"("sendPreview":true,"referral":{"code":"PEL-DEV0","applied":"FRIEND-7"}})")}},
      {Quick(R"({"t":"account_referral","reqId":"a5","input":"OTHER1"})"),
       {Quick(R"({"t":"account_referral","reqId":"a5","ok":false,"error":"used"})")}},
      {Quick(R"({"t":"invite_open","reqId":"i1","lang":"en"})"),
       {Quick(R"({"t":"invite","reqId":"i1"})")}},
      {Quick(R"({"t":"invite_new","reqId":"i2","lang":"en"})"),
       {R"(~\{"t":"quick","msg":\{"t":"invite","reqId":"i2","invite":\{"code":"INV-1-[A-Z0-9_-]{6}",)"
        R"("url":"http://127\.0\.0\.1:[0-9]+/invite/INV-1-[A-Z0-9_-]{6}","status":"open",)"
        R"("expiresAt":[0-9]+\}\}\})"}},
      {Quick(R"({"t":"invite_view","reqId":"i3","code":"nope"})"),
       {Quick(R"({"t":"invite","reqId":"i3","ok":false,"error":"not_found"})")}},
      {Quick(R"({"t":"chat_convert","reqId":"v1","name":"a.heic","type":"image/heic"})"),
       {Quick(R"({"t":"chat_converted","reqId":"v1","ok":false,"error":"bad"})")}},
      {Quick(R"({"t":"chat_convert","reqId":"v2","name":"a.heic","type":"image/heic",)"
             R"("data":"AAAA"})"),
       {R"(~\{"t":"quick","msg":\{"t":"chat_converted","reqId":"v2","ok":true,"type":"image/png",)"
        R"("data":"iVBOR[A-Za-z0-9+/=]+"\}\})"}},
      {Quick(R"({"t":"file_grant","reqId":"f1","name":"big.bin","size":2000000})"),
       {Quick(R"({"t":"file_granted","reqId":"f1","ok":false,"error":"too_big"})")}},
      {R"({"t":"space_tabs","id":"browser-1"})",
       {R"({"t":"space_tabs","id":"browser-1","windows":[{"id":"window-1","title":"Pelmora",)"
        R"("tabs":[{"id":"tab-1","title":"Pelmora","url":"https://pelmora.test/","pinned":true},)"
        R"({"id":"tab-2","title":"Inbox","url":"https://mail.example/","pinned":false}]}]})"}},
      {R"({"t":"space_pin","id":"browser-1","windowId":"window-1","tabId":"tab-1",)"
       R"("pinned":false})",
       {R"(~\{"t":"space_tabs","id":"browser-1",.*"id":"tab-1","title":"Pelmora",)"
        R"("url":"https://pelmora\.test/","pinned":false\}.*)"}},
      {R"({"t":"space_close","id":"browser-1","windowId":"window-1"})",
       {R"({"t":"space_tabs","id":"browser-1","windows":[]})"}},
      {R"({"t":"space_snap","id":"computer-1"})",
       {R"(~\{"t":"space_thumb","id":"computer-1","data":"data:image/png;base64,[^"]+",)"
        R"("at":[0-9]+\})"}},
      {R"({"t":"space_front","id":"nope","windowId":"w"})",
       {R"({"t":"space_front","id":"nope","error":"not_found"})"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    ASSERT_TRUE(c->SendText(tc.request));
    for (const std::string& want : tc.answers) {
      if (want.starts_with("~")) {
        EXPECT_THAT(Next(*c), testing::MatchesRegex(want.substr(1)));
      } else {
        EXPECT_EQ(Next(*c), want);
      }
    }
    ASSERT_TRUE(c->SendText(R"({"t":"ping"})"));
    EXPECT_EQ(Next(*c), R"({"t":"pong"})");
  }

  // A device joins with the invite: viewing it then tells so.
  auto code = [&](const std::string& answer) {
    auto at = answer.find(R"("code":")") + 8;
    return answer.substr(at, answer.find('"', at) - at);
  };
  ASSERT_TRUE(c->SendText(Quick(R"({"t":"invite_open","reqId":"i4"})")));
  const std::string invite = code(Next(*c));
  EXPECT_EQ(Post("/dev/invite_use", R"({"code":"nope"})")->status, 404);
  EXPECT_EQ(Post("/dev/invite_use", R"({"code":")" + invite + R"("})")->status, 200);
  ASSERT_TRUE(c->SendText(Quick(R"({"t":"invite_view","reqId":"i5","code":")" + invite + R"("})")));
  EXPECT_THAT(Next(*c), HasSubstr(R"("status":"used")"));

  // A granted file is taken once, with its ticket only; the page's origin may send it.
  ASSERT_TRUE(c->SendText(
      Quick(R"({"t":"file_grant","reqId":"f2","name":"a.png","type":"image/png","size":3})")));
  auto grant = json::Document::Parse(Next(*c));
  ASSERT_TRUE(grant);
  auto msg = *grant->Root().Member("msg");
  const std::string url(msg.Member("url")->StringOrEmpty());
  const std::string ticket(msg.Member("ticket")->StringOrEmpty());
  EXPECT_EQ(url, svc_->BaseURL() + "/dev/upload/file-1");
  EXPECT_EQ(msg.Member("fileId")->StringOrEmpty(), "file-1");
  auto put = [&](const std::string& bearer) {
    auto r =
        HttpDo({.method = "PUT",
                .url = url,
                .body = "png",
                .headers = {{"Authorization", "Bearer " + bearer}, {"Origin", "pelmora://app"}}});
    return r ? r->status : 0;
  };
  auto pre = HttpDo({.method = "OPTIONS", .url = url, .headers = {{"Origin", "pelmora://app"}}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->HeaderValue("Access-Control-Allow-Origin"), "*");
  EXPECT_THAT(pre->HeaderValue("Access-Control-Allow-Headers"), HasSubstr("Authorization"));
  EXPECT_EQ(put("wrong"), 403);
  EXPECT_EQ(put(ticket), 200);
  EXPECT_EQ(put(ticket), 409);
}

TEST_F(DevServiceTest, RelaysStaySilentWhenToldAndBeforeAnAcceptedHello) {
  StartService({.quick_ready = false});
  auto c = Connected();
  ASSERT_TRUE(c);
  svc_->Stall(true);
  ASSERT_TRUE(c->SendText(R"({"t":"devices_watch"})"));
  ASSERT_TRUE(c->SendText(Quick(R"({"t":"chat_send","chatId":"c1","text":"x"})")));
  ASSERT_EQ(svc_->WaitForQuick("chat_send").size(), 1u);
  svc_->Stall(false);
  ASSERT_TRUE(c->SendText(R"({"t":"quick_watch"})"));
  ASSERT_TRUE(c->SendText(R"({"t":"ping"})"));
  EXPECT_EQ(Next(*c), R"({"t":"pong"})");
  EXPECT_FALSE(svc_->FinishQuick("c1")) << "a stalled chat_send started no run";

  // A connection whose hello was refused gets no answers from the relays either.
  auto bad = TestWsClient::Connect(svc_->WebSocketURL());
  ASSERT_TRUE(bad);
  ASSERT_TRUE((*bad)->SendText(R"({"t":"devices_watch"})"));
  EXPECT_FALSE((*bad)->Read());
  EXPECT_EQ((*bad)->CloseCode(), 1008);
}

TEST_F(DevServiceTest, QuickRunsEchoThePromptAndEndWithTheChatState) {
  StartService();
  auto c = Connected();
  ASSERT_TRUE(c);
  auto expect = [&](const std::vector<std::string>& want) {
    for (const std::string& w : want) EXPECT_EQ(Next(*c), w);
  };
  ASSERT_TRUE(c->SendText(Quick(
      R"({"t":"chat_send","chatId":"c1","engine":"pelmora","text":"  Open   the <mail>","lang":"en",)"
      R"("target":{"kind":"browser","id":"browser-1"}})")));
  expect(RunStart("c1", R"(  Open   the \u003cmail\u003e)"));
  expect(
      {Quick(R"({"t":"chat_event","chatId":"c1","event":{"type":"done"}})"),
       Quick(R"({"t":"chat_state","chatId":"c1","items":[)"
             R"({"kind":"user","text":"  Open   the \u003cmail\u003e"},)"
             R"({"kind":"assistant","text":"You said:   Open   the \u003cmail\u003e"}],)"
             R"("chats":[{"chatId":"c1","title":"Open the \u003cmail\u003e","running":false}]})")});

  // A scripted error ends the next run; the chat after it keeps the service's own way.
  svc_->ScriptQuick({.end = QuickRunScript::End::kError, .error = "ai_resting"});
  ASSERT_TRUE(c->SendText(Quick(R"({"t":"chat_send","chatId":"c2","text":"b"})")));
  expect(RunStart("c2", "b"));
  expect(
      {Quick(R"({"t":"chat_event","chatId":"c2","event":{"type":"error","error":"ai_resting"}})"),
       Quick(R"({"t":"chat_state","chatId":"c2","items":[{"kind":"user","text":"b"},)"
             R"({"kind":"error","error":"ai_resting"}],"chats":[)"
             R"({"chatId":"c2","title":"b","running":false},)"
             R"({"chatId":"c1","title":"Open the \u003cmail\u003e","running":false}]})")});

  // Deleting a chat answers the list without it.
  ASSERT_TRUE(c->SendText(Quick(R"({"t":"chat_delete","chatId":"c1"})")));
  expect({Quick(R"({"t":"chat_state","chats":[{"chatId":"c2","title":"b","running":false}]})")});
  EXPECT_EQ(svc_->WaitForQuick("chat_send", 2).size(), 2u);
}

TEST_F(DevServiceTest, HeldQuickRunsEndWhenFinishedOrStoppedAndLateEndsReachOnlyWatchers) {
  StartService({.quick_hold = true});
  auto c = Connected();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText(R"({"t":"quick_watch"})"));
  EXPECT_EQ(Next(*c), R"({"t":"quick_ready"})");
  ASSERT_TRUE(c->SendText(Quick(R"({"t":"chat_send","chatId":"c1","text":"a"})")));
  for (const std::string& w : RunStart("c1", "a")) EXPECT_EQ(Next(*c), w);

  // While held, the chat shows running with the prompt as its last item.
  ASSERT_TRUE(c->SendText(Quick(R"({"t":"chat_sync","chatId":"c1","lang":"en"})")));
  EXPECT_EQ(Next(*c), Quick(R"({"t":"chat_state","chatId":"c1","items":[)"
                            R"({"kind":"user","text":"a"}],)"
                            R"("chats":[{"chatId":"c1","title":"a","running":true}]})"));
  ASSERT_TRUE(svc_->FinishQuick("c1"));
  EXPECT_EQ(Next(*c), Quick(R"({"t":"chat_event","chatId":"c1","event":{"type":"done"}})"));
  EXPECT_EQ(Next(*c),
            Quick(R"({"t":"chat_state","chatId":"c1","items":[)"
                  R"({"kind":"user","text":"a"},{"kind":"assistant","text":"You said: a"}],)"
                  R"("chats":[{"chatId":"c1","title":"a","running":false}]})"));
  EXPECT_FALSE(svc_->FinishQuick("c1")) << "the run has ended";
  EXPECT_FALSE(svc_->FinishQuick("unknown"));

  // A stop ends a held run at once; finishing it afterwards fails.
  ASSERT_TRUE(c->SendText(Quick(R"({"t":"chat_send","chatId":"c1","text":"b"})")));
  for (const std::string& w : RunStart("c1", "b")) EXPECT_EQ(Next(*c), w);
  ASSERT_TRUE(c->SendText(Quick(R"({"t":"chat_stop","chatId":"c1"})")));
  EXPECT_EQ(Next(*c), Quick(R"({"t":"chat_event","chatId":"c1",)"
                            R"("event":{"type":"done","stopped":true}})"));
  EXPECT_THAT(Next(*c), HasSubstr(R"({"kind":"assistant","text":"You said: b","stopped":true}],)"
                                  R"("chats":[{"chatId":"c1","title":"a","running":false}]})"));
  EXPECT_FALSE(svc_->FinishQuick("c1"));

  // A run that ends later: its end goes to the connections that watch, here a second one; an
  // error finish ends with the error item.
  svc_->ScriptQuick({.delay = 20ms});
  svc_->ScriptQuick({.end = QuickRunScript::End::kHold});
  auto other = Connected();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->SendText(R"({"t":"quick_watch"})"));
  EXPECT_EQ(Next(*other), R"({"t":"quick_ready"})");
  ASSERT_TRUE(c->SendText(R"({"t":"quick_unwatch"})"));
  ASSERT_TRUE(c->SendText(Quick(R"({"t":"chat_send","chatId":"c2","text":"later"})")));
  for (const std::string& w : RunStart("c2", "later")) EXPECT_EQ(Next(*c), w);
  EXPECT_EQ(Next(*other), Quick(R"({"t":"chat_event","chatId":"c2","event":{"type":"done"}})"));
  EXPECT_THAT(Next(*other), HasSubstr(R"("t":"chat_state","chatId":"c2")"));
  ASSERT_TRUE(c->SendText(Quick(R"({"t":"chat_send","chatId":"c3","text":"x"})")));
  for (const std::string& w : RunStart("c3", "x")) EXPECT_EQ(Next(*c), w);
  ASSERT_TRUE(svc_->FinishQuick("c3", true, "timeout"));
  EXPECT_EQ(
      Next(*other),
      Quick(R"({"t":"chat_event","chatId":"c3","event":{"type":"error","error":"timeout"}})"));
  EXPECT_THAT(Next(*other), HasSubstr(R"({"kind":"error","error":"timeout"}])"));
  // The connection that stopped watching heard no end.
  ASSERT_TRUE(c->SendText(R"({"t":"ping"})"));
  EXPECT_EQ(Next(*c), R"({"t":"pong"})");
  EXPECT_FALSE(svc_->Connection(1)->quick_watching);
  EXPECT_TRUE(svc_->Connection(2)->quick_watching);

  // A run still waiting to end does not hold up the end of the service.
  svc_->ScriptQuick({.delay = 1h});
  ASSERT_TRUE(c->SendText(Quick(R"({"t":"chat_send","chatId":"c4","text":"y"})")));
  ASSERT_EQ(svc_->WaitForQuick("chat_send", 5).size(), 5u);
  svc_->Stop();
}

TEST_F(DevServiceTest, QuickSettingsSetRaisesTheRevAndTellsTheNoticeSwitch) {
  StartService({.run_memo = "old"});
  auto c = Connected();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText(
      Quick(R"({"t":"quick_settings_set","reqId":"s1","settings":{"notify":{"done":false}}})")));
  EXPECT_EQ(Next(*c), Quick(R"({"t":"quick_settings","reqId":"s1","rev":2,"memoRev":1,)"
                            R"("settings":{"notify":{"done":false}}})"));
  EXPECT_EQ(Next(*c), R"({"t":"quick_settings","rev":2,"settings":{"notify":{"done":false}}})");
  // A new memo raises both revisions; a setting left out keeps its value.
  ASSERT_TRUE(
      c->SendText(Quick(R"({"t":"quick_settings_set","reqId":"s2","settings":{"memo":"new"}})")));
  EXPECT_EQ(Next(*c), Quick(R"({"t":"quick_settings","reqId":"s2","rev":3,"memoRev":2,)"
                            R"("settings":{"notify":{"done":false},"memo":"new"}})"));
  EXPECT_EQ(Next(*c), R"({"t":"quick_settings","rev":3,"settings":{"notify":{"done":false}}})");
  ASSERT_TRUE(c->SendText(Quick(R"({"t":"quick_settings_set","reqId":"s3",)"
                                R"("settings":{"notify":{"done":true},"memo":"new"}})")));
  EXPECT_THAT(Next(*c), HasSubstr(R"("rev":4,"memoRev":2,)"));
  EXPECT_EQ(Next(*c), R"({"t":"quick_settings","rev":4,"settings":{"notify":{"done":true}}})");

  ASSERT_TRUE(svc_->SendQuickSettings(7, false));
  EXPECT_EQ(Next(*c), R"({"t":"quick_settings","rev":7,"settings":{"notify":{"done":false}}})");
  ASSERT_TRUE(svc_->SendQuickSettings(1, std::nullopt));
  EXPECT_EQ(Next(*c), R"({"t":"quick_settings","rev":1})");
}

// The loopback control of the local run for the relays.
TEST_F(DevServiceTest, RelayControlFinishesRunsSendsSettingsAndShowsNotifyStats) {
  StartService({.quick_hold = true});
  auto get = [&](std::string_view path) {
    auto r = HttpDo({.url = svc_->BaseURL() + std::string(path)});
    EXPECT_TRUE(r) << base::ErrorText(r);
    return r ? *r : TestHttpReply{};
  };
  auto none = Post("/dev/quick_settings", R"({"rev":2,"done":false})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 409);
  EXPECT_EQ(get("/dev/notify_stats").body, R"({"stats":[]})");

  auto c = Connected();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText(R"({"t":"quick_watch"})"));
  EXPECT_EQ(Next(*c), R"({"t":"quick_ready"})");
  ASSERT_TRUE(c->SendText(Quick(R"({"t":"chat_send","chatId":"c1","text":"a"})")));
  for (const std::string& w : RunStart("c1", "a")) EXPECT_EQ(Next(*c), w);
  for (const char* body : {"", "{}", R"({"chatId":""})"}) {
    auto bad = Post("/dev/quick_finish", body);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << body;
  }
  auto foreign = Post("/dev/quick_finish", R"({"chatId":"c1"})", {{"Origin", "https://x.test"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  auto unknown = Post("/dev/quick_finish", R"({"chatId":"c9"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  auto done = Post("/dev/quick_finish", R"({"chatId":"c1","error":true,"code":"stuck"})");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(Next(*c),
            Quick(R"({"t":"chat_event","chatId":"c1","event":{"type":"error","error":"stuck"}})"));
  EXPECT_THAT(Next(*c), HasSubstr(R"("t":"chat_state")"));

  auto sent = Post("/dev/quick_settings", R"({"rev":5,"done":false})");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 202);
  EXPECT_EQ(Next(*c), R"({"t":"quick_settings","rev":5,"settings":{"notify":{"done":false}}})");

  ASSERT_TRUE(c->SendText(R"({"t":"notify_stat","what":"sent","kind":"error","engine":"app"})"));
  ASSERT_TRUE(c->SendText(R"({"t":"notify_stat","what":"clicked","kind":"error","engine":"app"})"));
  ASSERT_EQ(svc_->WaitForNotifyStats(2).size(), 2u);
  EXPECT_EQ(get("/dev/notify_stats").body,
            R"({"stats":[{"what":"sent","kind":"error","engine":"app"},)"
            R"({"what":"clicked","kind":"error","engine":"app"}]})");
}

TEST_F(DevServiceTest, ANewBootIdReachesTheNextConnections) {
  StartService({.boot_id = "b1"});
  auto first = Connected();
  ASSERT_TRUE(first);
  const std::string boot = svc_->NewBootID();
  EXPECT_NE(boot, "b1");
  std::string ready;
  auto second = Connected("tok", &ready);
  ASSERT_TRUE(second);
  auto r = json::Decode<ReadyReply>(ready);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->boot_id, boot);
  EXPECT_NE(svc_->NewBootID(), boot);
}

TEST_F(DevServiceTest, LargeMessagesFromTheClientAreRead) {
  StartService();
  auto c = Connected("tok");
  ASSERT_TRUE(c);
  std::string big = R"({"t":"chat_put","pad":")" + std::string(20u << 20, 'p') + R"("})";
  ASSERT_TRUE(c->SendText(big, 60s));
  auto got = svc_->WaitForFrames("chat_put");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.size(), big.size());
  EXPECT_TRUE(got[0].data == big);
}

TEST_F(DevServiceTest, ScriptedMessagesReachTheLatestOrTheNamedConnection) {
  StartService();
  auto first = Connected("tok");
  ASSERT_TRUE(first);
  auto second = Connected("tok");
  ASSERT_TRUE(second);
  ASSERT_TRUE(svc_->WaitForConnections(2));

  ASSERT_TRUE(svc_->Send(R"({"t":"latest","version":"9.9.9"})"));
  ASSERT_TRUE(svc_->SendBinary(std::string("\x01\x00\x02", 3)));
  ASSERT_TRUE(svc_->Send(R"({"t":"devices"})", 1));
  ASSERT_TRUE(svc_->SendRevoked(2));

  auto m = second->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"t":"latest","version":"9.9.9"})");
  m = second->Read();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->data, std::string("\x01\x00\x02", 3));
  m = second->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"t":"revoked"})");
  m = first->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"t":"devices"})");

  EXPECT_THAT(base::ErrorText(svc_->Send("{}", 3)), HasSubstr("no connection 3"));
}

TEST_F(DevServiceTest, CloseSendsTheCodeTheClientSees) {
  StartService();
  for (uint16_t code : {1000, 4403, 4409}) {
    SCOPED_TRACE(code);
    auto c = Connected("tok");
    ASSERT_TRUE(c);
    size_t id = svc_->Connections();
    // The client answers the close frame while it reads, so Close waits on another thread.
    auto closing = std::async(std::launch::async, [&] { return svc_->Close(code); });
    EXPECT_FALSE(c->Read());
    EXPECT_EQ(c->CloseCode(), code);
    EXPECT_TRUE(closing.get());
    auto end = svc_->WaitForEnd(id);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->end, "closed by the service (code " + std::to_string(code) + ")");
    EXPECT_EQ(end->client_close_code, code);  // echoed
    EXPECT_THAT(base::ErrorText(svc_->Send("{}")), HasSubstr("has ended"));
  }
}

TEST_F(DevServiceTest, ClientClosesAndDropsAreRecorded) {
  StartService();
  auto c = Connected("tok");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Close(4000));
  auto end = svc_->WaitForEnd(1);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->client_close_code, 4000);
  EXPECT_EQ(end->end, "closed by the client (code 4000)");

  auto d = Connected("tok");
  ASSERT_TRUE(d);
  d.reset();  // gone without a close frame
  end = svc_->WaitForEnd(2);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->client_close_code);
  EXPECT_THAT(end->end, HasSubstr("connection lost"));
}

TEST_F(DevServiceTest, DropEndsTheConnectionWithoutACloseFrame) {
  StartService();
  auto c = Connected("tok");
  ASSERT_TRUE(c);
  ASSERT_TRUE(svc_->WaitForConnections(1));
  ASSERT_TRUE(svc_->Drop());
  EXPECT_FALSE(c->Read());
  EXPECT_FALSE(c->CloseCode());
  EXPECT_NE(c->ReadError(), "The WebSocket stream was gracefully closed at both endpoints");
  auto end = svc_->WaitForEnd(1);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->end, "dropped by the service");
  EXPECT_FALSE(svc_->Drop());
}

TEST_F(DevServiceTest, OversizedMessagesAreValidJsonOfExactlyTheSizeAsked) {
  StartService();
  auto roomy = Connected("tok");
  ASSERT_TRUE(roomy);
  ASSERT_TRUE(svc_->WaitForConnections(1));
  ASSERT_TRUE(svc_->SendOversized(4096));
  auto m = roomy->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.size(), 4096u);
  auto doc = json::Document::Parse(m->data);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Root().Member("t")->StringOrEmpty(), "big");

  // A client with a smaller limit refuses it.
  auto small = TestWsClient::Connect(svc_->WebSocketURL(), {.max_message = 1024});
  ASSERT_TRUE(small);
  ASSERT_TRUE((*small)->SendText(Hello("tok")));
  ASSERT_TRUE((*small)->Read());  // ready
  ASSERT_TRUE(svc_->WaitForConnections(2));
  (void)svc_->SendOversized(1025);  // may fail: the client gives up on it
  EXPECT_FALSE((*small)->Read());
  EXPECT_THAT((*small)->ReadError(), HasSubstr("exceeded the locally configured limit"));
}

TEST_F(DevServiceTest, StallAnswersNothingButStillRecords) {
  StartService();
  svc_->Stall(true);
  auto c = TestWsClient::Connect(svc_->WebSocketURL());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->SendText(Hello("tok")));
  ASSERT_TRUE((*c)->SendText(R"({"t":"ping"})"));
  ASSERT_EQ(svc_->WaitForFrames("ping").size(), 1u);
  EXPECT_TRUE(svc_->Connection(1)->hello_ok);
  svc_->Stall(false);
  ASSERT_TRUE((*c)->SendText(R"({"t":"ping"})"));
  auto m = (*c)->Read();  // the first answer is the second pong: no `ready`, no first pong
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"t":"pong"})");
  EXPECT_EQ(svc_->Frames().size(), 3u);
}

TEST_F(DevServiceTest, StopReadingHoldsBackReadsSoTheClientsWritesBlock) {
  StartService();
  svc_->StopReading(true);
  auto c = TestWsClient::Connect(svc_->WebSocketURL());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->SendText(Hello("tok")));  // fits in the socket buffers
  // Far more than loopback buffers hold: the write cannot finish.
  EXPECT_FALSE((*c)->SendText(std::string(64u << 20, 'x'), 500ms));
  EXPECT_TRUE(svc_->Frames().empty());
  // A connection that does not read still ends when dropped.
  ASSERT_TRUE(svc_->WaitForConnections(1));
  ASSERT_TRUE(svc_->Drop(1));
  auto end = svc_->WaitForEnd(1);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->end, "dropped by the service");

  auto d = TestWsClient::Connect(svc_->WebSocketURL());
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->SendText(Hello("tok")));
  svc_->StopReading(false);
  auto m = (*d)->Read();
  ASSERT_TRUE(m) << base::ErrorText(m);
  EXPECT_THAT(m->data, HasSubstr(R"("t":"ready")"));
}

TEST_F(DevServiceTest, AWriteTheClientDoesNotTakeTimesOutAndDropsTheConnection) {
  StartService({.write_timeout = 300ms});
  auto c = Connected("tok");  // and then never reads again
  ASSERT_TRUE(c);
  ASSERT_TRUE(svc_->WaitForConnections(1));
  auto st = svc_->Send(std::string(64u << 20, 'x'));
  EXPECT_THAT(base::ErrorText(st), HasSubstr("timed out"));
  auto end = svc_->WaitForEnd(1);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->end, "dropped by the service after a write timed out");
}

TEST_F(DevServiceTest, StopDoesNotWaitForStalledClientsAndEndsWaitingCalls) {
  StartService();
  auto c = Connected("tok");  // never reads again
  ASSERT_TRUE(c);
  svc_->StopReading(true);
  auto unread = TestWsClient::Connect(svc_->WebSocketURL());  // the service holds back reading
  ASSERT_TRUE(unread);
  ASSERT_TRUE(svc_->WaitForConnections(2));
  auto sending =
      std::async(std::launch::async, [&] { return svc_->Send(std::string(64u << 20, 'x'), 1); });
  auto waiting = std::async(std::launch::async, [&] { return svc_->WaitForFrames("never"); });
  // Let the write start (it cannot finish: nobody reads).
  ASSERT_EQ(sending.wait_for(200ms), std::future_status::timeout);
  svc_->Stop();
  EXPECT_FALSE(sending.get());
  EXPECT_EQ(svc_->Connection(1)->end, "service stopped");
  EXPECT_EQ(svc_->Connection(2)->end, "service stopped");
  EXPECT_THAT(base::ErrorText(svc_->Send("{}")), HasSubstr("service stopped"));
  EXPECT_TRUE(waiting.get().empty());
  svc_->Stop();  // again: nothing happens
}

TEST_F(DevServiceTest, StartFailsOnAPortInUseAndWhenStartedTwice) {
  StartService();
  DevService other({.port = svc_->Port()});
  EXPECT_THAT(base::ErrorText(other.Start()), HasSubstr("listen 127.0.0.1:"));
  EXPECT_FALSE(svc_->Start());
  EXPECT_THAT(svc_->BaseURL(), ::testing::StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(svc_->WebSocketURL(), "ws" + svc_->BaseURL().substr(4) + "/app");
}

// --- TLS -------------------------------------------------------------------------------------

TEST_F(DevServiceTest, TlsServesHttpsAndWssToClientsThatTrustTheCertificate) {
  auto cert = MakeTestCertificate("127.0.0.1");
  ASSERT_TRUE(cert) << base::ErrorText(cert);
  EXPECT_THAT(cert->cert_pem, HasSubstr("BEGIN CERTIFICATE"));
  EXPECT_THAT(cert->key_pem, HasSubstr("BEGIN PRIVATE KEY"));
  StartService({.token = "tok", .tls_cert_pem = cert->cert_pem, .tls_key_pem = cert->key_pem});
  EXPECT_THAT(svc_->BaseURL(), ::testing::StartsWith("https://127.0.0.1:"));
  EXPECT_THAT(svc_->WebSocketURL(), ::testing::StartsWith("wss://127.0.0.1:"));

  auto r = HttpDo({.method = "POST",
                   .url = svc_->BaseURL() + "/app/pair/start",
                   .body = "{}",
                   .trusted_cert_pem = cert->cert_pem});
  ASSERT_TRUE(r) << base::ErrorText(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(r->body, HasSubstr(R"("verifyUrl":"https://127.0.0.1:)"));

  auto ws = TestWsClient::Connect(svc_->WebSocketURL(), {.trusted_cert_pem = cert->cert_pem});
  ASSERT_TRUE(ws) << base::ErrorText(ws);
  ASSERT_TRUE((*ws)->SendText(Hello("tok")));
  auto m = (*ws)->Read();
  ASSERT_TRUE(m);
  EXPECT_THAT(m->data, HasSubstr(R"("t":"ready")"));
  ASSERT_TRUE(svc_->WaitForConnections(1));
  auto closing = std::async(std::launch::async, [&] { return svc_->Close(4409); });
  EXPECT_FALSE((*ws)->Read());
  EXPECT_EQ((*ws)->CloseCode(), 4409);
  EXPECT_TRUE(closing.get());
}

TEST_F(DevServiceTest, TlsClientsRefuseAnUntrustedOrMisnamedCertificate) {
  auto cert = MakeTestCertificate("127.0.0.1");
  auto other = MakeTestCertificate("other.test");
  ASSERT_TRUE(cert);
  ASSERT_TRUE(other);
  StartService({.tls_cert_pem = cert->cert_pem, .tls_key_pem = cert->key_pem});
  EXPECT_THAT(base::ErrorText(HttpDo({.url = svc_->BaseURL() + "/pair/x"})),
              HasSubstr("certificate verify failed"));
  EXPECT_FALSE(TestWsClient::Connect(svc_->WebSocketURL()));
  // Trusting another certificate does not help.
  EXPECT_FALSE(HttpDo({.url = svc_->BaseURL() + "/pair/x", .trusted_cert_pem = other->cert_pem}));
  EXPECT_TRUE(svc_->Requests().empty());
  EXPECT_EQ(svc_->Connections(), 0u);

  // A certificate for another name, served and trusted, fails the name check.
  DevService misnamed({.tls_cert_pem = other->cert_pem, .tls_key_pem = other->key_pem});
  ASSERT_TRUE(misnamed.Start());
  EXPECT_FALSE(
      HttpDo({.url = misnamed.BaseURL() + "/pair/x", .trusted_cert_pem = other->cert_pem}));
}

TEST(TestCertificateTest, RefusesTextThatIsNotAHost) {
  EXPECT_FALSE(MakeTestCertificate("a,DNS:evil.test"));
  EXPECT_FALSE(MakeTestCertificate(""));
  EXPECT_TRUE(MakeTestCertificate("::1"));
  EXPECT_TRUE(MakeTestCertificate("dl.pelmora.test"));
}

TEST(DevServiceStartTest, TlsNeedsAUsableCertificateAndKey) {
  auto cert = MakeTestCertificate();
  ASSERT_TRUE(cert);
  DevService no_key({.tls_cert_pem = cert->cert_pem});
  EXPECT_FALSE(no_key.Start());
  DevService garbage({.tls_cert_pem = "junk", .tls_key_pem = "junk"});
  EXPECT_THAT(base::ErrorText(garbage.Start()), HasSubstr("tls certificate"));
}

}  // namespace
}  // namespace pelmora::testkit
