#include "internal/consts/trust.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/consts/consts.h"

namespace pelmora::consts {
namespace {

// The cases are built from the build's hosts, so they hold in any configuration.
TEST(AllowedHostTest, Table) {
  const std::string web(WebHost());
  const std::string dl(kDownloadHost);
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://" + web + "/downloads/app.json", true},
      {"https://" + dl + "/Pelmora.zip", true},
      {"https://" + web, true},
      {"HTTPS://" + web + "/x", true},  // the scheme's case is the parser's business
      {"https://" + web + ":443/x", true},
      {"https://" + web + ":/x", true},  // an empty port is no port
      {"http://" + web + "/x", false},
      {"https://user@" + web + "/x", false},
      {"https://user:pw@" + dl + "/x", false},
      {"https://@" + web + "/x", false},  // empty user information is still there
      {"https://" + web + ":8443/x", false},
      {"https://" + web + ":0443/x", false},
      {"https://other.test/x", false},
      {"https://" + web + ".evil.test/x", false},
      {"https://x." + web + "/x", false},
      {"https://" + base::text::ToUpperASCII(web) + "/x", false},  // the host's case counts
      {"https:///x", false},
      {"//" + web + "/x", false},
      {"/downloads/app.json", false},
      {"https://[::1]/x", false},
      {"ftp://" + web + "/x", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowedHost(c.url), c.allowed) << c.url;
  }
  EXPECT_FALSE(AllowedHost(static_cast<const URL*>(nullptr)));
}

TEST(ParseURLTest, Parts) {
  auto u = ParseURL("HTTPS://Us@Pelmora.Test:8443/a?b#c");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->host, "Pelmora.Test");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->HostPort(), "Pelmora.Test:8443");
  auto v6 = ParseURL("https://[::1]:443/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->HostPort(), "[::1]:443");
  EXPECT_FALSE(ParseURL("https://a b/"));
}

TEST(MustKeysTest, DecodesInOrder) {
  const std::string a(32, '\x01'), b(32, '\xfe');
  const std::string ta = base::base64::EncodeStd(a), tb = base::base64::EncodeStd(b);
  const std::array<std::string_view, 2> texts = {ta, tb};
  auto keys = mustKeys(texts);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], a);
  EXPECT_EQ(keys[1], b);
}

TEST(MustKeysTest, BuildKeysAreSound) {
  const auto& keys = ReleaseKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].size(), 32u);
  EXPECT_EQ(keys[1].size(), 32u);
  EXPECT_NE(keys[0], keys[1]);
}

TEST(MustKeysDeathTest, BadKeyStopsTheProgram) {
  const std::string good = base::base64::EncodeStd(std::string(32, 'k'));
  const std::string short_key = base::base64::EncodeStd(std::string(31, 'k'));
  for (std::string bad : {std::string("not-base64!"), short_key, std::string()}) {
    const std::array<std::string_view, 2> texts = {good, bad};
    EXPECT_EXIT(mustKeys(texts), testing::ExitedWithCode(1), "consts: 잘못된 공개키 " + bad) << bad;
  }
}

}  // namespace
}  // namespace pelmora::consts
