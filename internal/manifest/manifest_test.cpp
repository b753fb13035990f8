#include "internal/manifest/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/consts/consts.h"
#include "internal/testkit/devservice/release.h"

namespace pelmora::manifest {
namespace {

class VerifyTest : public testing::Test {
 protected:
  void SetUp() override {
    auto a = testkit::NewReleaseKey();
    auto b = testkit::NewReleaseKey();
    ASSERT_TRUE(a && b);
    first_ = *a;
    second_ = *b;
  }
  std::string Sign(const testkit::ReleaseKey& key, std::string_view msg) {
    auto sig = testkit::SignRelease(key, msg);
    EXPECT_TRUE(sig);
    return sig.value_or("");
  }
  testkit::ReleaseKey first_, second_;
};

TEST_F(VerifyTest, Table) {
  const std::string msg = R"({"version":"1.2.3"})";
  const std::string bySecond = Sign(second_, msg);
  const std::string raw = base::base64::DecodeStd(bySecond.substr(0, bySecond.size() - 1)).value();
  std::string changed = msg;
  changed[3] ^= 1;
  const std::vector<std::string> both = {first_.public_raw, second_.public_raw};
  const std::vector<std::string> firstOnly = {first_.public_raw};
  // A key of the wrong length is skipped, not fatal.
  const std::vector<std::string> shortThenSecond = {first_.public_raw.substr(1),
                                                    second_.public_raw};
  struct Case {
    const char* name;
    std::string message, signature;
    const std::vector<std::string>* keys;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"second key only", msg, bySecond, &both, nullptr},
      {"first key", msg, Sign(first_, msg), &both, nullptr},
      {"no line break", msg, base::base64::EncodeStd(raw), &both, nullptr},
      {"white space around", msg, "  \t" + base::base64::EncodeStd(raw) + "\r\n\n", &both, nullptr},
      {"wrong-length key skipped", msg, bySecond, &shortThenSecond, nullptr},
      {"no key fits", msg, bySecond, &firstOnly, "verify: 서명이 맞지 않음"},
      {"one byte changed", changed, bySecond, &both, "verify: 서명이 맞지 않음"},
      {"empty message", "", bySecond, &both, "verify: 서명이 맞지 않음"},
      {"63 bytes", msg, base::base64::EncodeStd(raw.substr(0, 63)), &both,
       "verify: 서명 형식이 틀림"},
      {"65 bytes", msg, base::base64::EncodeStd(raw + "x"), &both, "verify: 서명 형식이 틀림"},
      {"not base64", msg, "%%%", &both, "verify: 서명 형식이 틀림"},
      {"empty", msg, "", &both, "verify: 서명 형식이 틀림"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Verify(c.message, c.signature, *c.keys);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      EXPECT_TRUE(base::Is(st.error(), ErrVerify));
      EXPECT_FALSE(base::Is(st.error(), ErrNetwork));
    }
  }
}

TEST(DecodeTest, ReadsTheManifest) {
  UpdaterRelease r;
  auto st = decode(R"({"Version":"1.4.0","releasedAt":"2025-01-02T03:04:05Z",
    "notes":["a","b"],"extra":{"x":[1,2]},
    "files":{"darwin-universal":{"URL":"/downloads/Pelmora-1.4.0.zip",
      "sha256":"AB12","size":1234567890123}}})",
                   r);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(r.version, "1.4.0");
  EXPECT_EQ(r.releasedAt, "2025-01-02T03:04:05Z");
  EXPECT_EQ(r.notes, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(r.files.count("darwin-universal"), 1u);
  const Asset& a = r.files["darwin-universal"];
  EXPECT_EQ(a.url, "/downloads/Pelmora-1.4.0.zip");
  EXPECT_EQ(a.sha256, "AB12");
  EXPECT_EQ(a.size, 1234567890123);
}

TEST(DecodeTest, OnlyTheFirstValueCounts) {
  const char* texts[] = {
      R"({"version":"2.0"}{"version":"3.0"})",
      R"(  {"version":"2.0"} trailing words, not JSON)",
      "\n{\"version\":\"2.0\",\"notes\":[\"}]\\\"\"]}\n{\"version\"",
      R"({"version":"2.0"}])",
  };
  for (const char* text : texts) {
    UpdaterRelease r;
    auto st = decode(text, r);
    ASSERT_TRUE(st) << text << ": " << st.error().Text();
    EXPECT_EQ(r.version, "2.0") << text;
  }
}

TEST(DecodeTest, Failures) {
  const char* texts[] = {
      "",
      "   ",
      "not json",
      R"({"version":2})",
      R"({"version":"1.0")",
      R"({"files":{"darwin-universal":{"size":"12"}}})",
      R"(["version"])",
      R"("a string")",
      "12 {}",
  };
  for (const char* text : texts) {
    UpdaterRelease r;
    auto st = decode(text, r);
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(st.error().Text().starts_with("verify: 버전 정보를 읽지 못함: "))
        << st.error().Text();
    EXPECT_TRUE(base::Is(st.error(), ErrVerify));
  }
}

TEST(ResolveURLTest, Table) {
  const std::string origin(consts::kWebOrigin);
  const std::string dl = "https://" + std::string(consts::kDownloadHost);
  struct Case {
    std::string url;
    std::string want;   // the answer when it passes
    std::string error;  // else the error's text
  };
  const Case cases[] = {
      {"/downloads/Pelmora-1.4.0.zip", origin + "/downloads/Pelmora-1.4.0.zip", ""},
      {"downloads/a.zip", origin + "/downloads/a.zip", ""},
      {"/downloads/../x/./a.zip?v=2", origin + "/x/a.zip?v=2", ""},
      {"../../a.zip", origin + "/a.zip", ""},
      {dl + "/releases/a.zip", dl + "/releases/a.zip", ""},
      {origin + ":443/a.zip", origin + ":443/a.zip", ""},
      {"//" + std::string(consts::kDownloadHost) + "/a.zip", dl + "/a.zip", ""},
      {"https://elsewhere.test/a.zip", "", "verify: 허용 안 된 주소 elsewhere.test"},
      {"https://elsewhere.test:8443/a.zip", "", "verify: 허용 안 된 주소 elsewhere.test:8443"},
      {"http://" + std::string(consts::kDownloadHost) + "/a.zip", "",
       "verify: 허용 안 된 주소 " + std::string(consts::kDownloadHost)},
      {origin + ":8443/a.zip", "",
       "verify: 허용 안 된 주소 " + std::string(consts::WebHost()) + ":8443"},
      {"https://[::1]/a.zip", "", "verify: 허용 안 된 주소 [::1]"},
  };
  for (const Case& c : cases) {
    auto r = ResolveURL(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url << " -> " << *r;
      EXPECT_EQ(r.error().Text(), c.error) << c.url;
      EXPECT_TRUE(base::Is(r.error(), ErrVerify));
    }
  }
  auto bad = ResolveURL("https://a b/");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("verify: parse \"https://a b/\""))
      << bad.error().Text();
  EXPECT_TRUE(base::Is(bad.error(), ErrVerify));
}

TEST(ParseHostMapTest, Entries) {
  auto m = ParseHostMap(" a.test = 127.0.0.1:47443 ;b.test=[::1]:443,bad;c.test=1.2.3.4;=x:1;");
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["a.test"], "127.0.0.1:47443");
  EXPECT_EQ(m["b.test"], "[::1]:443");
  EXPECT_TRUE(ParseHostMap("").empty());
}

}  // namespace
}  // namespace pelmora::manifest
