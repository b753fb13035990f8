// One update pass end to end: the signed manifest and the release zip from the development
// service over HTTPS, unpacked, checked and swapped in by the stand-in ditto and codesign.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/consts/consts.h"
#include "internal/manifest/errors.h"
#include "internal/manifest/test_fixture.h"
#include "internal/selfupdate/self.h"
#include "internal/selfupdate/self_fixture.h"
#include "internal/testkit/devservice/release.h"
#include "internal/testkit/devservice/test_values.h"
#include "internal/testkit/files.h"

namespace pelmora::selfupdate {
namespace {

using manifest::ErrNetwork;
using manifest::ErrVerify;
using manifest::ErrWrite;
using testkit::PathExists;

constexpr std::string_view kManifest = "/downloads/app.json";

// A release as the manifest describes it.
struct Release {
  std::string version = "1.1.0";
  std::string bundleName = "Pelmora.app";  // the top folder of the zip
  std::string team = kTeam;                // who signed the bundle
  std::string key = "darwin-universal";
  std::string url = "/downloads/Pelmora-1.1.0.zip";
  std::string sha;    // empty: the zip's own
  int64_t size = -1;  // negative: the zip's own
  std::string body;   // non-empty: served instead of the zip
};

class UpdateTest : public SelfTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hosts_.Start());
    auto key = testkit::LoadReleaseKey(std::string(testkit::kReleaseKeyFiles[0]));
    ASSERT_TRUE(key) << key.error().Text();
    key_ = *key;
    self_.HTTP = hosts_.NewClient();
    installed("1.0.0");
  }

  // Builds the release's zip, publishes it and the signed manifest naming it.
  void publish(const Release& r) {
    testkit::MakeDir(tmp_.Sub("release"));
    std::string bundle = testkit::MakeBundle(
        tmp_.Sub("release"), {.version = r.version, .team = r.team, .name = r.bundleName});
    const std::string zip = tmp_.Sub("release.zip");
    (void)fsx::RemoveAll(zip);
    testkit::ZipFolder(bundle, zip);
    std::string body = r.body.empty() ? *testkit::ReadText(zip) : r.body;
    svc().Publish("/downloads/Pelmora-1.1.0.zip", body);
    std::string sha = r.sha.empty() ? testkit::Sha256Hex(body) : r.sha;
    int64_t size = r.size < 0 ? static_cast<int64_t>(body.size()) : r.size;
    std::string manifest = R"({"version":")" + r.version + R"(","files":{")" + r.key +
                           R"(":{"url":")" + r.url + R"(","sha256":")" + sha + R"(","size":)" +
                           std::to_string(size) + "}}}";
    ASSERT_TRUE(testkit::PublishSigned(svc(), std::string(kManifest), manifest, key_));
  }

  base::Result<bool> update() { return self_.Update(base::Context::Background()); }
  testkit::DevService& svc() { return hosts_.svc(); }
  size_t downloads() {
    size_t n = 0;
    for (const auto& r : svc().Requests()) n += r.path.ends_with(".zip");
    return n;
  }
  // The pass left the installed copy as it was and nothing behind.
  void expectUntouched() {
    EXPECT_EQ(versionOf(self_.bundlePath()), "1.0.0\n");
    EXPECT_FALSE(PathExists(self_.names.Dir + "/self-work"));
    EXPECT_FALSE(PathExists(self_.bundlePath() + ".new"));
    EXPECT_FALSE(PathExists(self_.bundlePath() + ".old"));
  }
  static void expectClass(const base::Error& err, const base::ErrorKind& kind) {
    for (const base::ErrorKind* k : {&ErrVerify, &ErrNetwork, &ErrWrite}) {
      EXPECT_EQ(base::Is(err, *k), k == &kind) << k->name << ": " << err.Text();
    }
  }

  manifest::ReleaseHosts hosts_;
  testkit::ReleaseKey key_;
};

TEST_F(UpdateTest, InstallsANewerRelease) {
  for (int64_t size : {int64_t{-1}, int64_t{0}}) {
    SCOPED_TRACE(size);
    installed("1.0.0");
    publish({.size = size});
    auto r = update();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(*r);
    EXPECT_EQ(versionOf(self_.bundlePath()), "1.1.0\n");
    EXPECT_EQ(self_.InstalledVersion(), "1.1.0");
    EXPECT_FALSE(PathExists(self_.names.Dir + "/self-work"));
    EXPECT_FALSE(PathExists(self_.bundlePath() + ".new"));
    EXPECT_FALSE(PathExists(self_.bundlePath() + ".old"));
  }
  const std::string work = self_.names.Dir + "/self-work";
  auto ditto = calls("ditto");
  ASSERT_FALSE(ditto.empty());
  EXPECT_EQ(ditto.back().args,
            (std::vector<std::string>{"-x", "-k", work + "/download", work + "/x"}));
  auto codesign = calls("codesign");
  ASSERT_FALSE(codesign.empty());
  EXPECT_EQ(codesign.back().args.back(), work + "/x/Pelmora.app");
  EXPECT_EQ(codesign.back().args[4],
            "=anchor apple generic and certificate leaf[subject.OU] = \"PELMORATST\"");
}

TEST_F(UpdateTest, AnAbsoluteAddressOnTheDownloadHostIsFollowed) {
  publish({.url = manifest::ReleaseHosts::Download("/downloads/Pelmora-1.1.0.zip")});
  auto r = update();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  auto got = svc().WaitForRequests("/downloads/Pelmora-1.1.0.zip");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].HeaderValue("Host"), consts::kDownloadHost);
}

TEST_F(UpdateTest, NothingNewerMeansNoDownload) {
  for (const char* version : {"1.0.0", "0.9.9", ""}) {
    SCOPED_TRACE(version);
    publish({.version = version});
    auto r = update();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(downloads(), 0u);
  expectUntouched();
}

TEST_F(UpdateTest, ABrokenManifestEntryIsRefused) {
  const std::string missing = "verify: 새 판 정보에 darwin-universal 파일이 없음";
  const std::string sha63(63, 'a');
  const std::string sha65(65, 'a');
  struct Case {
    const char* name;
    Release release;
  };
  const Case cases[] = {
      {"no darwin entry", {.key = "linux-amd64"}},
      {"empty address", {.url = ""}},
      {"checksum of 63 characters", {.sha = sha63}},
      {"checksum of 65 characters", {.sha = sha65}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.release);
    auto r = update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), missing);
    expectClass(r.error(), ErrVerify);
  }
  EXPECT_EQ(downloads(), 0u);
  expectUntouched();
}

TEST_F(UpdateTest, WithoutATeamNothingIsDownloaded) {
  self_.TeamID = "";
  publish({});
  auto r = update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "verify: 이 판은 맥 코드서명 팀 ID 를 모른다");
  expectClass(r.error(), ErrVerify);
  EXPECT_EQ(downloads(), 0u);
  expectUntouched();
}

TEST_F(UpdateTest, AReleaseThatMustNotBeUsedLeavesTheInstalledCopyAlone) {
  const std::string wrongSha(64, '0');
  struct Case {
    const char* name;
    Release release;
    std::string text;  // the error's text, or its start when it ends in "..."
  };
  const std::string base = self_.names.Dir;
  const Case cases[] = {
      {"top folder not Pelmora.app",
       {.bundleName = "Other.app"},
       "verify: zip 안에 Pelmora.app 가 없음"},
      {"signed by another team",
       {.team = "OTHERTEAM1"},
       "verify: codesign: exit status 3 " + base + "/self-work/x/Pelmora.app: valid on disk..."},
      {"not signed", {.team = ""}, "verify: codesign: exit status 1 ..."},
      {"not a zip",
       {.body = "this is not a zip archive"},
       "verify: 풀기 ditto: exit status 1 ditto: Couldn't read PKZip signature"},
      {"checksum differs", {.sha = wrongSha}, "verify: sha256 이 다름(기대 " + wrongSha + "..."},
      {"address on another host",
       {.url = "https://elsewhere.test/Pelmora.zip"},
       "verify: 허용 안 된 주소 elsewhere.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.release);
    auto r = update();
    ASSERT_FALSE(r);
    if (c.text.ends_with("...")) {
      EXPECT_EQ(r.error().Text().rfind(c.text.substr(0, c.text.size() - 3), 0), 0u)
          << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.text);
    }
    expectClass(r.error(), ErrVerify);
    expectUntouched();
  }
}

TEST_F(UpdateTest, ManifestFailuresKeepTheirClass) {
  // The service is down for a moment: try again later.
  svc().Script(std::string(kManifest), testkit::HttpAnswer::Text(503, "busy"));
  auto r = update();
  ASSERT_FALSE(r);
  expectClass(r.error(), ErrNetwork);

  // A manifest signed by a key the build does not know.
  auto stranger = testkit::NewReleaseKey();
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(testkit::PublishSigned(svc(), std::string(kManifest),
                                     R"({"version":"9.0.0","files":{}})", *stranger));
  r = update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "verify: 서명이 맞지 않음");
  expectClass(r.error(), ErrVerify);
  EXPECT_EQ(downloads(), 0u);
  expectUntouched();
}

TEST_F(UpdateTest, OnlyTheInstalledCopyOfARealVersionUpdates) {
  publish({});
  struct Case {
    const char* name;
    std::function<void(Self&, std::string&)> change;
  };
  const Case cases[] = {
      {"development build", [](Self& s, std::string&) { s.Current = "dev"; }},
      {"no version", [](Self& s, std::string&) { s.Current = ""; }},
      {"running elsewhere",
       [this](Self&, std::string& exe) { exe = tmp_.Sub("Downloads/pelmora-app"); }},
      {"not installed", [](Self& s, std::string&) { (void)fsx::RemoveAll(s.bundlePath()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installed("1.0.0");
    // Leftovers of an interrupted swap go in every pass.
    testkit::WriteText(self_.bundlePath() + ".new/x", "half");
    Self s = self_;
    c.change(s, exe_);
    auto r = s.Update(base::Context::Background());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(*r);
    EXPECT_FALSE(PathExists(self_.bundlePath() + ".new"));
  }
  EXPECT_TRUE(svc().Requests().empty()) << "nothing is fetched";
}

TEST_F(UpdateTest, AnInterruptedSwapIsMendedBeforeThePass) {
  // The last pass stopped with the installed copy moved aside.
  ASSERT_TRUE(fsx::Rename(self_.bundlePath(), self_.bundlePath() + ".old"));
  publish({});
  auto r = update();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(versionOf(self_.bundlePath()), "1.1.0\n");
  EXPECT_FALSE(PathExists(self_.bundlePath() + ".old"));
}

}  // namespace
}  // namespace pelmora::selfupdate
