// The link over TLS: only what the system's trust store vouches for, for this very host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/latch.h"
#include "internal/base/task_group.h"
#include "internal/link/client.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::link {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kTlsLimit = 30s;

// One run of a client against `url` until it logs its first line or receives `ready`.
struct Outcome {
  bool ready = false;
  std::string log;
};

Outcome runUntilFirstResult(const std::string& url) {
  std::mutex mu;
  std::condition_variable cv;
  Outcome out;
  bool settled = false;
  Client c;
  c.URL = url;
  c.Token = "tok";
  c.Version = "1.0.0";
  c.OS = "darwin";
  c.OnMessage = [&](ServerMsg m) {
    std::lock_guard lk(mu);
    if (m.T == "ready" && !settled) {
      out.ready = true;
      settled = true;
      cv.notify_all();
    }
  };
  c.Log = [&](std::string_view line) {
    std::lock_guard lk(mu);
    if (!settled) {
      out.log = line;
      settled = true;
      cv.notify_all();
    }
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks;
  tasks.Go([&c, ctx = ctx] { (void)c.Run(ctx); });
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, kTlsLimit, [&] { return settled; })) << url;
  }
  cancel();
  tasks.Wait();
  return out;
}

struct TLSService {
  explicit TLSService(std::string_view host) {
    auto cert = testkit::MakeTestCertificate(host);
    EXPECT_TRUE(cert) << base::ErrorText(cert);
    if (!cert) return;
    pem = cert->cert_pem;
    testkit::DevServiceOptions o;
    o.token = "tok";
    o.tls_cert_pem = cert->cert_pem;
    o.tls_key_pem = cert->key_pem;
    svc = std::make_unique<testkit::DevService>(o);
    EXPECT_TRUE(svc->Start());
  }
  std::string URL(std::string_view host) const {
    return "wss://" + std::string(host) + ":" + std::to_string(svc->Port()) + "/app";
  }
  std::string pem;
  std::unique_ptr<testkit::DevService> svc;
};

TEST(ClientTLSTest, ACertificateTheSystemDoesNotTrustIsRefused) {
  // The system's own store, whatever the environment of the test run says.
  testkit::ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  testkit::ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  TLSService s("127.0.0.1");
  ASSERT_TRUE(s.svc);
  EXPECT_EQ(s.svc->WebSocketURL(), s.URL("127.0.0.1"));
  Outcome out = runUntilFirstResult(s.svc->WebSocketURL());
  EXPECT_FALSE(out.ready);
  EXPECT_THAT(out.log, HasSubstr("연결 끊김: websocket: tls: "));
  EXPECT_THAT(out.log, HasSubstr("certificate verify failed"));
  // Nothing got past the TLS handshake: no WebSocket, so no token was ever sent.
  EXPECT_EQ(s.svc->Connections(), 0u);
}

TEST(ClientTLSTest, ATrustedCertificateIsAcceptedOnlyForTheHostItNames) {
  testkit::TempDir tmp;
  TLSService byAddress("127.0.0.1");
  TLSService byName("localhost");
  ASSERT_TRUE(byAddress.svc && byName.svc);
  // The trust store is what OpenSSL's default paths say; here it holds both test certificates.
  testkit::WriteText(tmp.Sub("trust.pem"), byAddress.pem + byName.pem);
  testkit::ScopedEnv file("SSL_CERT_FILE", tmp.Sub("trust.pem"));
  testkit::ScopedEnv dir("SSL_CERT_DIR", tmp.path());

  struct Case {
    const TLSService* svc;
    const char* host;
    bool accepted;
  };
  const Case cases[] = {
      {&byAddress, "127.0.0.1", true},
      {&byName, "localhost", true},
      {&byName, "127.0.0.1", false},  // a certificate for another name
  };
  for (const Case& c : cases) {
    std::string url = c.svc->URL(c.host);
    Outcome out = runUntilFirstResult(url);
    EXPECT_EQ(out.ready, c.accepted) << url << ": " << out.log;
    if (!c.accepted) {
      EXPECT_THAT(out.log, HasSubstr("certificate verify failed")) << url;
    }
  }
  // The accepted connections said hello over TLS.
  EXPECT_EQ(byAddress.svc->WaitForFrames("hello", 1, kTlsLimit).size(), 1u);
  EXPECT_EQ(byName.svc->WaitForFrames("hello", 1, kTlsLimit).size(), 1u);
}

TEST(ClientTLSTest, OnlyWsAndWssAddressesAreUsed) {
  for (const char* url : {"http://127.0.0.1:1/app", "ftp://127.0.0.1/app", "127.0.0.1:1/app"}) {
    Outcome out = runUntilFirstResult(url);
    EXPECT_FALSE(out.ready);
    EXPECT_THAT(out.log, HasSubstr("websocket: bad address")) << url;
  }
}

}  // namespace
}  // namespace pelmora::link
