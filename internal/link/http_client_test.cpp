#include "internal/link/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/task_group.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::link {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;
using testkit::HttpAnswer;

constexpr size_t kMiB = 1 << 20;

class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.Start()); }
  std::string URL(std::string_view path) const { return svc_.BaseURL() + std::string(path); }
  base::Result<HTTPAnswer> Post(std::string_view path, std::string_view body = "{}",
                                HTTPClient http = NewHTTP()) {
    return http.Post(base::Context::Background(), URL(path), "application/json", body);
  }

  testkit::DevService svc_;
};

TEST_F(HTTPClientTest, PostsTheBodyWithOnlyTheHeadersItNeeds) {
  EXPECT_EQ(NewHTTP().Timeout(), 20s);
  auto r = Post("/app/pair/poll", R"({"pollToken":"nope"})");
  ASSERT_TRUE(r) << base::ErrorText(r);
  EXPECT_EQ(r->status, 404);  // the service's own answer to an unknown poll token
  EXPECT_EQ(r->body, R"({"error":"unknown pollToken"})");

  auto reqs = svc_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/app/pair/poll");
  EXPECT_EQ(reqs[0].body, R"({"pollToken":"nope"})");
  EXPECT_THAT(reqs[0].headers,
              ElementsAre(Pair("Host", "127.0.0.1:" + std::to_string(svc_.Port())),
                          Pair("Content-Type", "application/json"), Pair("Content-Length", "20")));
}

TEST_F(HTTPClientTest, AHostNameIsLookedUpAndSentAsTheHost) {
  std::string url = "http://localhost:" + std::to_string(svc_.Port()) + "/app/pair/start?x=1";
  auto r = NewHTTP().Post(base::Context::Background(), url, "application/json", "{}");
  ASSERT_TRUE(r) << base::ErrorText(r);
  EXPECT_EQ(r->status, 200);
  auto reqs = svc_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/app/pair/start?x=1");
  EXPECT_EQ(reqs[0].HeaderValue("Host"), "localhost:" + std::to_string(svc_.Port()));
}

TEST_F(HTTPClientTest, RedirectsAreAnswersNotFollowed) {
  for (int status : {301, 302, 303, 307, 308}) {
    svc_.Script("/app/pair/start", HttpAnswer::Redirect(status, URL("/elsewhere")));
    auto r = Post("/app/pair/start");
    ASSERT_TRUE(r) << status << ": " << base::ErrorText(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "see " + URL("/elsewhere") + "\n");
  }
  EXPECT_TRUE(svc_.WaitForRequests("/elsewhere", 1, 0s).empty());
  EXPECT_EQ(svc_.Requests().size(), 5u);
}

TEST_F(HTTPClientTest, TheBodyIsReadUpToTheLimitAndNoFurther) {
  std::string big(4 * kMiB, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
  struct Case {
    size_t size;
    size_t limit;
  };
  const Case cases[] = {
      {0, kMaxAnswerBody},
      {1, kMaxAnswerBody},
      {kMiB - 1, kMaxAnswerBody},
      {kMiB, kMaxAnswerBody},
      {kMiB + 1, kMaxAnswerBody},
      {4 * kMiB, kMaxAnswerBody},
      {100, 10},
      {100, 0},
  };
  HTTPClient http = NewHTTP();
  for (const Case& c : cases) {
    svc_.Script("/big", HttpAnswer::Text(200, big.substr(0, c.size)));
    auto r = http.Post(base::Context::Background(), URL("/big"), "application/json", "{}", c.limit);
    ASSERT_TRUE(r) << c.size << "/" << c.limit << ": " << base::ErrorText(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, big.substr(0, std::min(c.size, c.limit))) << c.size << "/" << c.limit;
  }
}

TEST_F(HTTPClientTest, ALongBodyIsCutWithoutWaitingForItsRest) {
  // Half of the 4 MiB comes at once, the rest never: the first 1 MiB is all that is waited for.
  HttpAnswer a = HttpAnswer::Text(200, std::string(4 * kMiB, 'y'));
  a.delay_body = 1h;
  svc_.Script("/big", a);
  auto r = Post("/big", "{}", HTTPClient(1h));
  ASSERT_TRUE(r) << base::ErrorText(r);
  EXPECT_EQ(r->body, std::string(kMiB, 'y'));
}

TEST_F(HTTPClientTest, TheTimeLimitCoversTheWholeRequest) {
  HttpAnswer slowHead = HttpAnswer::Json(200, "{}");
  slowHead.delay_head = 1h;
  HttpAnswer slowBody = HttpAnswer::Json(200, R"({"status":"pending"})");
  slowBody.delay_body = 1h;
  for (const HttpAnswer& a : {slowHead, slowBody}) {
    svc_.Script("/slow", a);
    auto r = Post("/slow", "{}", HTTPClient(300ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Post \"" + URL("/slow") + "\": no complete answer within 300ms");
    EXPECT_FALSE(r.error().Is(base::kDeadlineExceeded));
  }
}

TEST_F(HTTPClientTest, TransportFailuresAreErrorsNamingTheRequest) {
  HttpAnswer drop;
  drop.drop = true;
  svc_.Script("/gone", drop);
  auto r = Post("/gone");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("Post \"" + URL("/gone") + "\": read: "));

  // A body cut short by the network is a read error, not a short answer.
  {
    testkit::DevService cutting;
    ASSERT_TRUE(cutting.Start());
    HttpAnswer cut = HttpAnswer::Json(200, std::string(1000, ' ') + "{}");
    cut.delay_body = 1h;
    cutting.Script("/cut", cut);
    std::string url = cutting.BaseURL() + "/cut";
    base::TaskGroup task;
    task.Go(
        [&] { r = NewHTTP().Post(base::Context::Background(), url, "application/json", "{}"); });
    ASSERT_EQ(cutting.WaitForRequests("/cut").size(), 1u);
    cutting.Stop();  // ends the connection while the answer is under way
    task.Wait();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), StartsWith("Post \"" + url + "\": read: "));
  }

  // Nothing listens on a stopped service's port.
  testkit::DevService stopped;
  ASSERT_TRUE(stopped.Start());
  std::string closed = stopped.BaseURL() + "/app/pair/start";
  stopped.Stop();
  r = NewHTTP().Post(base::Context::Background(), closed, "application/json", "{}");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("Post \"" + closed + "\": connect: "));

  for (const char* url : {"ftp://127.0.0.1/x", "127.0.0.1:1/x", "http:///x", "ws://127.0.0.1/"}) {
    r = NewHTTP().Post(base::Context::Background(), url, "application/json", "{}");
    ASSERT_FALSE(r) << url;
    EXPECT_THAT(r.error().Text(), StartsWith("Post \"" + std::string(url) + "\": bad address: "));
  }
}

TEST(HTTPClientTLSTest, HTTPSTrustsWhatTheSystemTrustsForTheHostItNames) {
  testkit::TempDir tmp;
  auto byAddress = testkit::MakeTestCertificate("127.0.0.1");
  auto byName = testkit::MakeTestCertificate("localhost");
  ASSERT_TRUE(byAddress && byName);
  testkit::DevService addressSvc(
      {.tls_cert_pem = byAddress->cert_pem, .tls_key_pem = byAddress->key_pem});
  testkit::DevService nameSvc({.tls_cert_pem = byName->cert_pem, .tls_key_pem = byName->key_pem});
  ASSERT_TRUE(addressSvc.Start());
  ASSERT_TRUE(nameSvc.Start());
  auto url = [](const testkit::DevService& svc, std::string_view host) {
    return "https://" + std::string(host) + ":" + std::to_string(svc.Port()) + "/app/pair/start";
  };
  struct Case {
    std::string url;
    bool trusted;  // the certificate is in the store
    bool accepted;
  };
  const Case cases[] = {
      {url(addressSvc, "127.0.0.1"), false, false},  // the system does not vouch for it
      {url(addressSvc, "127.0.0.1"), true, true},
      {url(nameSvc, "localhost"), true, true},
      {url(nameSvc, "127.0.0.1"), true, false},  // a certificate for another name
  };
  testkit::WriteText(tmp.Sub("trust.pem"), byAddress->cert_pem + byName->cert_pem);
  for (const Case& c : cases) {
    testkit::ScopedEnv file("SSL_CERT_FILE",
                            c.trusted ? std::optional(tmp.Sub("trust.pem")) : std::nullopt);
    testkit::ScopedEnv dir("SSL_CERT_DIR", c.trusted ? std::optional(tmp.path()) : std::nullopt);
    auto r = NewHTTP().Post(base::Context::Background(), c.url, "application/json", "{}");
    if (c.accepted) {
      ASSERT_TRUE(r) << c.url << ": " << base::ErrorText(r);
      EXPECT_EQ(r->status, 200) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_THAT(r.error().Text(), HasSubstr(": tls: ")) << c.url;
      EXPECT_THAT(r.error().Text(), HasSubstr("certificate verify failed")) << c.url;
    }
  }
  // Only the accepted requests got past TLS.
  EXPECT_EQ(addressSvc.Requests().size(), 1u);
  EXPECT_EQ(nameSvc.Requests().size(), 1u);
}

}  // namespace
}  // namespace pelmora::link
