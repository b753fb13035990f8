#include "internal/apply/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "internal/base/text.h"
#include "internal/manifest/errors.h"
#include "internal/manifest/test_fixture.h"
#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::apply {
namespace {

using manifest::ErrNetwork;
using manifest::ErrVerify;
using manifest::ErrWrite;
using manifest::ReleaseHosts;
using testkit::HttpAnswer;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(LimitForSizeTest, Table) {
  struct Case {
    int64_t size, limit;
  };
  const Case cases[] = {
      {0, 50 << 20},
      {-1, 50 << 20},
      {std::numeric_limits<int64_t>::min(), 50 << 20},
      {1, 1 + (1 << 20)},
      {1000, 1000 + (1 << 20)},
      {kMax - (1 << 20), kMax},
      {kMax - (1 << 20) + 1, kMax},  // would overflow: saturates
      {kMax, kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(LimitForSize(c.size), c.limit) << c.size;
}

class DownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hosts_.Start());
    body_ = std::string(1000, '\0');
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>(i * 31 % 251);
    sha_ = testkit::Sha256Hex(body_);
    target_ = dir_.Sub("download");
  }

  testkit::DevService& svc() { return hosts_.svc(); }
  static std::string url() { return ReleaseHosts::Download("/downloads/Pelmora.zip"); }

  base::Status Download(std::string_view sha, int64_t limit,
                        std::string url = DownloadTest::url()) {
    return DownloadLimit(base::Context::Background(), hosts_.NewClient(), url, sha, target_, limit);
  }

  // The failure has this class and text, and no file is left behind.
  void ExpectFailure(const base::Status& st, const base::ErrorKind& kind, std::string_view text) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), text);
    EXPECT_TRUE(base::Is(st.error(), kind)) << st.error().Text();
    for (const base::ErrorKind* other : {&ErrVerify, &ErrNetwork, &ErrWrite}) {
      if (other != &kind) {
        EXPECT_FALSE(base::Is(st.error(), *other)) << st.error().Text();
      }
    }
    EXPECT_FALSE(testkit::PathExists(target_));
  }

  ReleaseHosts hosts_;
  testkit::TempDir dir_;
  std::string body_, sha_, target_;
};

TEST_F(DownloadTest, ExactlyTheLimit) {
  svc().Publish("/downloads/Pelmora.zip", body_);
  auto st = Download(sha_, 1000);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testkit::ReadText(target_), body_);
  auto reqs = svc().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].HeaderValue("Host"), consts::kDownloadHost);
  EXPECT_EQ(reqs[0].HeaderValue("User-Agent"), "PelmoraUpdater/" + std::string(consts::kVersion));
  EXPECT_EQ(reqs[0].HeaderValue("Accept-Encoding"), "");
}

TEST_F(DownloadTest, OneByteOverTheLimit) {
  // Declared: refused before anything is written.
  svc().Publish("/downloads/Pelmora.zip", body_ + "x");
  ExpectFailure(Download(testkit::Sha256Hex(body_ + "x"), 1000), ErrVerify,
                "verify: 파일이 너무 큼(1001)");
  // Not declared: stopped one byte past the limit, and the file is removed.
  HttpAnswer undeclared = HttpAnswer::Text(200, body_ + "x");
  undeclared.content_length = -1;
  svc().Script("/downloads/Pelmora.zip", undeclared);
  ExpectFailure(Download(testkit::Sha256Hex(body_ + "x"), 1000), ErrVerify,
                "verify: 파일이 너무 큼");
  // Undeclared but within the limit is fine.
  undeclared.body = body_;
  svc().Script("/downloads/Pelmora.zip", undeclared);
  ASSERT_TRUE(Download(sha_, 1000));
  EXPECT_EQ(testkit::ReadText(target_), body_);
}

TEST_F(DownloadTest, DeclaredLengthOverTheLimitCreatesNoFile) {
  svc().Publish("/downloads/Pelmora.zip", std::string(2000, 'z'));
  // An existing file at the target is left as it was: nothing was created or emptied.
  testkit::WriteText(target_, "older");
  auto st = Download(sha_, 1000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "verify: 파일이 너무 큼(2000)");
  EXPECT_TRUE(base::Is(st.error(), ErrVerify));
  EXPECT_EQ(testkit::ReadText(target_), "older");
}

TEST_F(DownloadTest, Checksum) {
  svc().Publish("/downloads/Pelmora.zip", body_);
  const std::string upper = base::text::ToUpperASCII(sha_);
  for (const std::string& good : {upper, sha_ + "\n", "  " + upper + "\r\n"}) {
    auto st = Download(good, 1000);
    EXPECT_TRUE(st) << good << ": " << st.error().Text();
  }
  std::string wrong = sha_;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  ExpectFailure(Download(wrong + "\n", 1000), ErrVerify,
                "verify: sha256 이 다름(기대 " + wrong + "\n, 받은 " + sha_ + ")");
  // An existing file at the target is emptied first, and removed after the failure too.
  testkit::WriteText(target_, std::string(5000, 'o'));
  ExpectFailure(Download(sha_.substr(1), 1000), ErrVerify,
                "verify: sha256 이 다름(기대 " + sha_.substr(1) + ", 받은 " + sha_ + ")");
}

TEST_F(DownloadTest, Statuses) {
  struct Case {
    int status;
    const base::ErrorKind* kind;
    std::string text;
  };
  const Case cases[] = {
      {404, &ErrVerify, "verify: zip 주소 응답 404"},
      {403, &ErrVerify, "verify: zip 주소 응답 403"},
      {206, &ErrVerify, "verify: zip 주소 응답 206"},
      {429, &ErrNetwork, "network: 429"},
      {503, &ErrNetwork, "network: 503"},
      {500, &ErrNetwork, "network: 500"},
  };
  for (const Case& c : cases) {
    svc().Script("/downloads/Pelmora.zip", HttpAnswer::Text(c.status, "x"));
    ExpectFailure(Download(sha_, 1000), *c.kind, c.text);
  }
}

TEST_F(DownloadTest, RedirectsUnderTheHostRule) {
  svc().Publish("/downloads/real.zip", body_);
  svc().Script("/downloads/Pelmora.zip",
               HttpAnswer::Redirect(302, ReleaseHosts::Web("/downloads/real.zip")));
  ASSERT_TRUE(Download(sha_, 1000));
  EXPECT_EQ(testkit::ReadText(target_), body_);

  svc().Script("/downloads/Pelmora.zip", HttpAnswer::Redirect(302, "https://elsewhere.test/z"));
  ::unlink(target_.c_str());
  ExpectFailure(
      Download(sha_, 1000), ErrVerify,
      "Get \"https://elsewhere.test/z\": verify: 허용 안 된 주소로 넘겨 줌 elsewhere.test");
}

TEST_F(DownloadTest, AddressOutsideTheRule) {
  for (std::string bad : {std::string("https://elsewhere.test/a.zip"),
                          "http://" + std::string(consts::kDownloadHost) + "/a.zip",
                          std::string("/downloads/a.zip")}) {
    ExpectFailure(Download(sha_, 1000, bad), ErrVerify, "verify: 허용 안 된 주소 " + bad);
  }
  EXPECT_TRUE(svc().Requests().empty());
}

TEST_F(DownloadTest, TargetCannotBeCreated) {
  svc().Publish("/downloads/Pelmora.zip", body_);
  target_ = dir_.Sub("missing") + "/download";
  auto st = Download(sha_, 1000);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrWrite)) << st.error().Text();
  EXPECT_EQ(st.error().Text(), "write: open " + target_ + ": No such file or directory");
}

TEST_F(DownloadTest, FileModeFollowsTheUmask) {
  svc().Publish("/downloads/Pelmora.zip", body_);
  for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0)}) {
    ::unlink(target_.c_str());
    testkit::ScopedUmask umask(mask);
    ASSERT_TRUE(Download(sha_, 1000));
    EXPECT_EQ(testkit::ModeOf(target_), 0666 & ~mask) << std::oct << mask;
  }
}

TEST_F(DownloadTest, BrokenTransferIsANetworkFailure) {
  HttpAnswer cut = HttpAnswer::Text(200, body_.substr(0, 400));
  cut.content_length = 1000;  // the connection ends after 400 of the 1000 declared bytes
  svc().Script("/downloads/Pelmora.zip", cut);
  auto st = Download(sha_, 1000);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNetwork)) << st.error().Text();
  EXPECT_FALSE(testkit::PathExists(target_));

  // So is the end of the caller's context.
  svc().Publish("/downloads/Pelmora.zip", body_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  st = DownloadLimit(ctx, hosts_.NewClient(), url(), sha_, target_, 1000);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNetwork)) << st.error().Text();
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error().Text();
  EXPECT_FALSE(testkit::PathExists(target_));
}

TEST_F(DownloadTest, LimitsAtTheEdgesOfTheRange) {
  svc().Publish("/downloads/Pelmora.zip", body_);
  // The largest limit: limit + 1 must not overflow.
  ASSERT_TRUE(Download(sha_, kMax));
  EXPECT_EQ(testkit::ReadText(target_), body_);
  ASSERT_TRUE(Download(sha_, LimitForSize(kMax)));
  // A negative limit admits nothing.
  ::unlink(target_.c_str());
  ExpectFailure(Download(sha_, -5), ErrVerify, "verify: 파일이 너무 큼(1000)");
  // An empty file within a limit of zero.
  svc().Publish("/downloads/Pelmora.zip", "");
  ASSERT_TRUE(Download(testkit::Sha256Hex(""), 0));
  EXPECT_EQ(testkit::ReadText(target_), "");
}

}  // namespace
}  // namespace pelmora::apply
