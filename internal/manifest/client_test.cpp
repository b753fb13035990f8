// The update client: redirects under the host rule, TLS, time-out and cancellation, bodies.

#include "internal/manifest/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/text.h"
#include "internal/consts/consts.h"
#include "internal/manifest/manifest.h"
#include "internal/manifest/test_fixture.h"

namespace pelmora::manifest {
namespace {

using namespace std::chrono_literals;
using testkit::HttpAnswer;

class ClientTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(hosts_.Start()); }
  testkit::DevService& svc() { return hosts_.svc(); }

  // A chain of `n` redirects from /downloads/r0 to the published /downloads/end, alternating
  // between the two hosts and between absolute and relative Locations.
  std::string Chain(int n) {
    svc().Publish("/downloads/end", "the end");
    for (int i = 0; i < n; ++i) {
      std::string next = i + 1 == n ? "/downloads/end" : "/downloads/r" + std::to_string(i + 1);
      std::string location = i % 2 == 0 ? ReleaseHosts::Download(next) : next;
      svc().Script("/downloads/r" + std::to_string(i), HttpAnswer::Redirect(301 + i % 3, location));
    }
    return ReleaseHosts::Web("/downloads/r0");
  }

  base::Result<std::string> Fetch(const std::string& url, base::Duration timeout = {}) {
    return Get(base::Context::Background(), hosts_.NewClient(timeout), url, 1 << 20);
  }

  ReleaseHosts hosts_;
};

TEST_F(ClientTest, FourRedirectsAreFollowed) {
  auto got = Fetch(Chain(4));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "the end");
  auto reqs = svc().Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].HeaderValue("Host"), consts::kDownloadHost);
  for (const auto& r : reqs) {
    // Every hop carries the request's own headers.
    EXPECT_EQ(r.HeaderValue("Cache-Control"), "no-cache");
    EXPECT_EQ(r.HeaderValue("User-Agent"), "PelmoraUpdater/" + std::string(consts::kVersion));
  }
}

TEST_F(ClientTest, TheFifthRedirectIsRefused) {
  auto got = Fetch(Chain(5));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Get \"" + ReleaseHosts::Download("/downloads/end") +
                                    "\": verify: 넘겨 주기가 너무 많음");
  EXPECT_TRUE(base::Is(got.error(), ErrVerify));
  EXPECT_FALSE(base::Is(got.error(), ErrNetwork));
  EXPECT_EQ(svc().Requests().size(), 5u);  // the refused hop is never asked
}

TEST_F(ClientTest, RedirectsOffTheHostsAreRefused) {
  const std::string web(consts::WebHost());
  struct Case {
    std::string location, host;
  };
  const Case cases[] = {
      {"https://elsewhere.test/downloads/end", "elsewhere.test"},
      {"http://" + web + "/downloads/end", web},
      {"https://" + web + ":8443/downloads/end", web + ":8443"},
      {"https://u@" + web + "/downloads/end", web},
      {"https://" + base::text::ToUpperASCII(web) + "/downloads/end",
       base::text::ToUpperASCII(web)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    svc().Script("/downloads/x", HttpAnswer::Redirect(302, c.location));
    auto got = Fetch(ReleaseHosts::Web("/downloads/x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              "Get \"" + c.location + "\": verify: 허용 안 된 주소로 넘겨 줌 " + c.host);
    EXPECT_TRUE(base::Is(got.error(), ErrVerify));
  }
}

TEST_F(ClientTest, ARedirectWithoutLocationIsTheAnswer) {
  HttpAnswer bare = HttpAnswer::Text(302, "moved, somewhere");
  svc().Script("/downloads/x", bare);
  const std::string url = ReleaseHosts::Web("/downloads/x");
  auto got = Fetch(url);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "verify: " + url + " → 302");
}

TEST_F(ClientTest, TrustsOnlyWhatItIsGiven) {
  svc().Publish("/downloads/end", "the end");
  ClientOptions o = hosts_.Options();
  o.extra_ca_pem.clear();  // the system's store alone does not know the test authority
  auto got = Get(base::Context::Background(), Client(o), ReleaseHosts::Web("/downloads/end"), 100);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNetwork)) << got.error().Text();
  EXPECT_NE(got.error().Text().find("tls: "), std::string::npos) << got.error().Text();
  EXPECT_TRUE(svc().Requests().empty());

  o.extra_ca_pem = "not a certificate";
  got = Get(base::Context::Background(), Client(o), ReleaseHosts::Web("/downloads/end"), 100);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNetwork));
  EXPECT_NE(got.error().Text().find("no certificate"), std::string::npos) << got.error().Text();

  o.extra_ca_pem.clear();
  o.extra_ca_file = "/nonexistent/ca.pem";
  got = Get(base::Context::Background(), Client(o), ReleaseHosts::Web("/downloads/end"), 100);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNetwork));
}

TEST(ClientHostNameTest, TheCertificateMustNameTheHost) {
  // A certificate from a trusted authority, but for another name.
  auto ca = testkit::MakeTestAuthority({"other.test"});
  ASSERT_TRUE(ca);
  testkit::DevService svc({.tls_cert_pem = ca->server.cert_pem, .tls_key_pem = ca->server.key_pem});
  ASSERT_TRUE(svc.Start());
  svc.Publish("/downloads/end", "the end");
  ClientOptions o;
  o.extra_ca_pem = ca->ca_pem;
  o.hosts = {{std::string(consts::WebHost()), "127.0.0.1:" + std::to_string(svc.Port())}};
  auto got = Get(base::Context::Background(), Client(o), ReleaseHosts::Web("/downloads/end"), 100);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNetwork));
  EXPECT_NE(got.error().Text().find("tls: "), std::string::npos) << got.error().Text();
  EXPECT_TRUE(svc.Requests().empty());
}

TEST_F(ClientTest, TheTimeOutBoundsTheWholeExchange) {
  HttpAnswer slowHead = HttpAnswer::Text(200, "late");
  slowHead.delay_head = 60s;
  HttpAnswer slowBody = HttpAnswer::Text(200, std::string(1000, 'b'));
  slowBody.delay_body = 60s;
  for (const HttpAnswer& a : {slowHead, slowBody}) {
    svc().Script("/downloads/slow", a);
    auto got = Fetch(ReleaseHosts::Web("/downloads/slow"), 300ms);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrNetwork)) << got.error().Text();
    EXPECT_NE(got.error().Text().find("no complete answer within 300ms"), std::string::npos)
        << got.error().Text();
  }
}

TEST_F(ClientTest, TheCallersContextStopsIt) {
  HttpAnswer slow = HttpAnswer::Text(200, std::string(1000, 'b'));
  slow.delay_body = 60s;
  svc().Script("/downloads/slow", slow);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    svc().WaitForRequests("/downloads/slow");
    cancel();
  });
  auto got = Get(ctx, hosts_.NewClient(), ReleaseHosts::Web("/downloads/slow"), 1 << 20);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNetwork)) << got.error().Text();
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled)) << got.error().Text();

  // A context that has already ended sends nothing.
  size_t before = svc().Requests().size();
  got = Get(ctx, hosts_.NewClient(), ReleaseHosts::Web("/downloads/slow"), 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled));
  EXPECT_EQ(svc().Requests().size(), before);
}

// The whole body of an answer, read in pieces of an odd size.
base::Result<std::string> ReadAll(Response& res) {
  std::string out;
  char buf[7000];
  for (;;) {
    auto n = res.Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_F(ClientTest, BodiesAsServed) {
  const auto client = hosts_.NewClient();
  const std::string url = ReleaseHosts::Web("/downloads/f");
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 7 % 256);
  HttpAnswer declared = HttpAnswer::Text(200, bytes);
  HttpAnswer undeclared = declared;  // the body ends with the connection
  undeclared.content_length = -1;
  HttpAnswer empty = HttpAnswer::Text(200, "");
  struct Case {
    const char* name;
    const HttpAnswer& answer;
    std::optional<uint64_t> length;
  };
  for (const Case& c : {Case{"declared", declared, bytes.size()},
                        Case{"undeclared", undeclared, std::nullopt}, Case{"empty", empty, 0}}) {
    SCOPED_TRACE(c.name);
    svc().Script("/downloads/f", c.answer);
    auto res = client.Get(base::Context::Background(), url, {});
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->Status(), 200);
    EXPECT_EQ(res->ContentLength(), c.length);
    EXPECT_EQ(res->URL(), url);
    auto got = ReadAll(*res);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == c.answer.body) << got->size();
    auto again = res->Read(nullptr, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
  }

  // A body cut short of its declared length fails the read.
  HttpAnswer cut = HttpAnswer::Text(200, bytes.substr(0, 1000));
  cut.content_length = 2000;
  svc().Script("/downloads/f", cut);
  auto got = Get(base::Context::Background(), client, url, 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNetwork)) << got.error().Text();
}

TEST(NewClientTest, TakesTheBuildValues) {
  Client c = NewClient();
  EXPECT_EQ(c.Timeout(), kDefaultTimeout);
  EXPECT_EQ(Client().Timeout(), std::chrono::seconds(300));
}

}  // namespace
}  // namespace pelmora::manifest
