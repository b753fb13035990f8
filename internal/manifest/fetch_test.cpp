// The manifest over HTTPS from the development service, as the self-updater fetches it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/consts/consts.h"
#include "internal/manifest/manifest.h"
#include "internal/manifest/test_fixture.h"
#include "internal/testkit/devservice/release.h"
#include "internal/testkit/devservice/test_values.h"

namespace pelmora::manifest {
namespace {

using testkit::HttpAnswer;

constexpr std::string_view kPath = "/downloads/app.json";

class FetchTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hosts_.Start());
    auto a = testkit::NewReleaseKey();
    auto b = testkit::NewReleaseKey();
    ASSERT_TRUE(a && b);
    first_ = *a;
    second_ = *b;
    keys_ = {first_.public_raw, second_.public_raw};
  }

  testkit::DevService& svc() { return hosts_.svc(); }
  std::string url() const { return ReleaseHosts::Web(kPath); }

  base::Result<std::string> Fetch() {
    return FetchSigned(base::Context::Background(), hosts_.NewClient(), url(), keys_);
  }

  static void ExpectError(const base::Error& err, const base::ErrorKind& kind,
                          const std::string& text) {
    EXPECT_EQ(err.Text(), text);
    EXPECT_TRUE(base::Is(err, kind)) << err.Text();
    for (const base::ErrorKind* other : {&ErrVerify, &ErrNetwork, &ErrWrite}) {
      if (other != &kind) {
        EXPECT_FALSE(base::Is(err, *other)) << err.Text();
      }
    }
  }

  ReleaseHosts hosts_;
  testkit::ReleaseKey first_, second_;
  std::vector<std::string> keys_;
  const std::string manifest_ =
      R"({"version":"1.4.0","files":{"darwin-universal":{"url":"/downloads/P.zip",)"
      R"("sha256":"00","size":10}}})";
};

TEST_F(FetchTest, SignedUnderTheSecondKeyPasses) {
  ASSERT_TRUE(testkit::PublishSigned(svc(), std::string(kPath), manifest_, second_));
  auto got = Fetch();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, manifest_);

  auto reqs = svc().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, kPath);
  EXPECT_EQ(reqs[1].target, std::string(kPath) + ".sig");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.HeaderValue("Host"), consts::WebHost());
    EXPECT_EQ(r.HeaderValue("User-Agent"), "PelmoraUpdater/" + std::string(consts::kVersion));
    EXPECT_EQ(r.HeaderValue("Cache-Control"), "no-cache");
    // The signed bytes must arrive exactly as served: nothing may be encoded on the way.
    EXPECT_EQ(r.HeaderValue("Accept-Encoding"), "");
  }
}

TEST_F(FetchTest, OneChangedByteFails) {
  ASSERT_TRUE(testkit::PublishSigned(svc(), std::string(kPath), manifest_, second_));
  std::string changed = manifest_;
  changed[changed.find("1.4.0")] = '9';
  svc().Publish(std::string(kPath), changed);
  auto got = Fetch();
  ASSERT_FALSE(got);
  ExpectError(got.error(), ErrVerify, "verify: 서명이 맞지 않음");
}

TEST_F(FetchTest, SignatureFileAnswers) {
  const std::string sig = url() + ".sig";
  struct Case {
    const char* name;
    HttpAnswer answer;
    const base::ErrorKind* kind;
    std::string text;
  };
  HttpAnswer tooBig = HttpAnswer::Text(200, std::string(4097, ' '));
  HttpAnswer offHost = HttpAnswer::Redirect(302, "https://elsewhere.test/app.json.sig");
  const Case cases[] = {
      {"404", HttpAnswer::Text(404, "no"), &ErrVerify, "verify: 서명 파일을 받지 못함"},
      {"403", HttpAnswer::Text(403, "no"), &ErrVerify, "verify: 서명 파일을 받지 못함"},
      {"over 4096 bytes", tooBig, &ErrVerify, "verify: 서명 파일을 받지 못함"},
      {"redirect off the hosts", offHost, &ErrVerify, "verify: 서명 파일을 받지 못함"},
      {"503", HttpAnswer::Text(503, "busy"), &ErrNetwork, "network: " + sig + " → 503"},
      {"429", HttpAnswer::Text(429, "slow down"), &ErrNetwork, "network: " + sig + " → 429"},
      {"4096 bytes of no signature", HttpAnswer::Text(200, std::string(4096, 'A')), &ErrVerify,
       "verify: 서명 형식이 틀림"},
  };
  ASSERT_TRUE(testkit::PublishSigned(svc(), std::string(kPath), manifest_, first_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc().Script(std::string(kPath) + ".sig", c.answer);
    auto got = Fetch();
    ASSERT_FALSE(got);
    ExpectError(got.error(), *c.kind, c.text);
  }
  // The published signature still serves once the scripts are used up.
  EXPECT_TRUE(Fetch());
}

TEST_F(FetchTest, ManifestAnswers) {
  ASSERT_TRUE(testkit::PublishSigned(svc(), std::string(kPath), manifest_, first_));
  struct Case {
    HttpAnswer answer;
    const base::ErrorKind* kind;
    std::string text;
  };
  const Case cases[] = {
      {HttpAnswer::Text(429, ""), &ErrNetwork, "network: " + url() + " → 429"},
      {HttpAnswer::Text(500, ""), &ErrNetwork, "network: " + url() + " → 500"},
      {HttpAnswer::Text(502, ""), &ErrNetwork, "network: " + url() + " → 502"},
      {HttpAnswer::Text(404, ""), &ErrVerify, "verify: " + url() + " → 404"},
      {HttpAnswer::Text(204, ""), &ErrVerify, "verify: " + url() + " → 204"},
      {HttpAnswer::Text(304, ""), &ErrVerify, "verify: " + url() + " → 304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.status);
    svc().Script(std::string(kPath), c.answer);
    auto got = Fetch();
    ASSERT_FALSE(got);
    ExpectError(got.error(), *c.kind, c.text);
  }
  // A failed manifest never asks for the signature.
  for (const auto& r : svc().Requests()) EXPECT_EQ(r.path, kPath);
}

TEST_F(FetchTest, SizeLimitOfTheManifest) {
  const auto client = hosts_.NewClient();
  const auto ctx = base::Context::Background();
  const std::string exact(kManifestLimit, 'm');
  svc().Publish(std::string(kPath), exact);
  auto got = Get(ctx, client, url(), kManifestLimit);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), exact.size());

  svc().Publish(std::string(kPath), exact + "m");
  got = Get(ctx, client, url(), kManifestLimit);
  ASSERT_FALSE(got);
  ExpectError(got.error(), ErrVerify, "verify: 응답이 너무 큼");

  // The same when the server declares no length and the body ends with the connection.
  HttpAnswer undeclared = HttpAnswer::Text(200, exact + "m");
  undeclared.content_length = -1;
  svc().Script(std::string(kPath), undeclared);
  got = Get(ctx, client, url(), kManifestLimit);
  ASSERT_FALSE(got);
  ExpectError(got.error(), ErrVerify, "verify: 응답이 너무 큼");
  undeclared.body = exact;
  svc().Script(std::string(kPath), undeclared);
  got = Get(ctx, client, url(), kManifestLimit);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, exact);
}

TEST_F(FetchTest, AddressesOutsideTheRuleAreNeverAsked) {
  const auto client = hosts_.NewClient();
  const std::string web(consts::WebHost());
  for (std::string bad :
       {"http://" + web + "/downloads/app.json", "https://" + web + ":8443/downloads/app.json",
        "https://user@" + web + "/downloads/app.json",
        std::string("https://elsewhere.test/downloads/app.json"),
        std::string("/downloads/app.json"), std::string("")}) {
    auto got = Get(base::Context::Background(), client, bad, kManifestLimit);
    ASSERT_FALSE(got) << bad;
    ExpectError(got.error(), ErrVerify, "verify: 허용 안 된 주소 " + bad);
  }
  EXPECT_TRUE(svc().Requests().empty());
}

TEST_F(FetchTest, LoadReleaseFromTheWebOrigin) {
  ASSERT_TRUE(testkit::PublishSigned(svc(), std::string(kPath), manifest_ + "\n\n", second_));
  auto rel = LoadRelease(base::Context::Background(), hosts_.NewClient(), kPath, keys_);
  ASSERT_TRUE(rel) << rel.error().Text();
  EXPECT_EQ(rel->version, "1.4.0");
  ASSERT_EQ(rel->files.count("darwin-universal"), 1u);
  EXPECT_EQ(rel->files.at("darwin-universal").url, "/downloads/P.zip");
  EXPECT_EQ(rel->files.at("darwin-universal").size, 10);

  // A signed manifest that is not one: the signature holds, the format does not.
  ASSERT_TRUE(testkit::PublishSigned(svc(), std::string(kPath), "[1,2]", second_));
  rel = LoadRelease(base::Context::Background(), hosts_.NewClient(), kPath, keys_);
  ASSERT_FALSE(rel);
  EXPECT_TRUE(rel.error().Text().starts_with("verify: 버전 정보를 읽지 못함: "))
      << rel.error().Text();
  EXPECT_TRUE(base::Is(rel.error(), ErrVerify));
}

// The build's own keys: the test configuration generates them into the build tree, and a
// manifest signed with either private half passes under the built-in public keys.
TEST_F(FetchTest, BuildKeysVerifyWhatTheBuildTreeSigns) {
  const auto& files = testkit::kReleaseKeyFiles;
  if (files[1].empty()) GTEST_SKIP() << "the release keys were given by value";
  auto key = testkit::LoadReleaseKey(std::string(files[1]));
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(key->public_base64, consts::kReleaseKeys[1]);
  ASSERT_TRUE(testkit::PublishSigned(svc(), std::string(kPath), manifest_, *key));
  auto got = FetchSigned(base::Context::Background(), hosts_.NewClient(), url());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, manifest_);
}

}  // namespace
}  // namespace pelmora::manifest
