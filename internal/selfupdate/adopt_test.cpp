#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/selfupdate/self.h"
#include "internal/selfupdate/self_fixture.h"
#include "internal/testkit/files.h"

namespace pelmora::selfupdate {
namespace {

using testkit::PathExists;

class AdoptTest : public SelfTest {
 protected:
  AdoptTest() { installed("1.0.0"); }
  std::string apps() const { return self_.AppsDir + "/Pelmora.app"; }
  std::string home() const { return self_.Home + "/Applications/Pelmora.app"; }
};

TEST_F(AdoptTest, AdoptsTheFirstNewerSignedCopyInOrder) {
  struct Case {
    const char* name;
    const char* appsVersion;  // nullptr: no copy in the system Applications folder
    const char* homeVersion;  // nullptr: none in the personal one
    bool fromApps;            // which one is adopted
    const char* version;
  };
  const Case cases[] = {
      {"system folder first", "1.2.0", "1.3.0", true, "1.2.0"},
      {"personal folder when the system one is not newer", "1.0.0", "1.1.0", false, "1.1.0"},
      {"personal folder alone", nullptr, "1.1.0", false, "1.1.0"},
      {"system folder alone", "1.0.1", nullptr, true, "1.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installed("1.0.0");
    (void)fsx::RemoveAll(self_.AppsDir);
    (void)fsx::RemoveAll(self_.Home);
    if (c.appsVersion) bundle(self_.AppsDir, c.appsVersion);
    if (c.homeVersion) bundle(self_.Home + "/Applications", c.homeVersion);

    auto r = self_.AdoptLocal();
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->Src, c.fromApps ? apps() : home());
    EXPECT_EQ((*r)->Version, c.version);
    EXPECT_EQ(versionOf(self_.bundlePath()), std::string(c.version) + "\n");
    EXPECT_TRUE(PathExists((*r)->Src)) << "the adopted copy stays where it was";
    EXPECT_FALSE(PathExists(self_.bundlePath() + ".new"));
    EXPECT_FALSE(PathExists(self_.bundlePath() + ".old"));
  }
}

TEST_F(AdoptTest, NotesCandidatesThatAreNotOursAndSkipsOnesThatAreNotNewer) {
  // Signed by another team in the system folder, older in the personal one: one note.
  bundle(self_.AppsDir, "2.0.0", "OTHERTEAM1");
  bundle(self_.Home + "/Applications", "0.9.0");
  auto r = self_.AdoptLocal();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind(apps() + ": 서명이 다르다 (codesign: exit status 3 ", 0), 0u)
      << r.error().Text();
  EXPECT_EQ(r.error().Text().find("; "), std::string::npos) << "one note only";
  EXPECT_EQ(versionOf(self_.bundlePath()), "1.0.0\n");

  // "dev", an empty answer or the same version: skipped without a note.
  for (const char* v : {"dev", "", "1.0.0", "0.0.9"}) {
    SCOPED_TRACE(v);
    bundle(self_.AppsDir, v);
    r = self_.AdoptLocal();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->has_value());
  }

  // A version that cannot be read is noted, and both notes are joined.
  bundle(self_.AppsDir, "2.0.0");
  testkit::WriteText(apps() + "/Contents/MacOS/pelmora-app", "#!/bin/sh\necho broken >&2\nexit 4\n",
                     0755);
  bundle(self_.Home + "/Applications", "2.0.0", "");
  r = self_.AdoptLocal();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), apps() + ": 판을 못 읽음 (pelmora-app: exit status 4: broken); " +
                                  home() + ": 서명이 다르다 (codesign: exit status 1 " + home() +
                                  ": code object is not signed at all)");
  EXPECT_EQ(versionOf(self_.bundlePath()), "1.0.0\n");
}

TEST_F(AdoptTest, AdoptsNothingUnlessTheInstalledCopyRunsARealVersion) {
  bundle(self_.AppsDir, "2.0.0");
  struct Case {
    const char* name;
    std::function<void(Self&, std::string&)> change;
  };
  const Case cases[] = {
      {"development build", [](Self& s, std::string&) { s.Current = "dev"; }},
      {"no version", [](Self& s, std::string&) { s.Current = ""; }},
      {"no team", [](Self& s, std::string&) { s.TeamID = ""; }},
      {"no version reader", [](Self& s, std::string&) { s.Out = nullptr; }},
      {"running elsewhere",
       [this](Self&, std::string& exe) { exe = tmp_.Sub("else/pelmora-app"); }},
      {"not installed", [](Self& s, std::string&) { (void)fsx::RemoveAll(s.bundlePath()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installed("1.0.0");
    Self s = self_;
    c.change(s, exe_);
    auto r = s.AdoptLocal();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_TRUE(calls("codesign").empty());
  EXPECT_TRUE(calls("ditto").empty());
}

TEST_F(AdoptTest, TheInstalledBundleIsNeverItsOwnCandidate) {
  self_.AppsDir = self_.names.Dir;
  auto r = self_.AdoptLocal();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(calls("codesign").empty());
}

TEST_F(AdoptTest, TheCopyIsCheckedAgainInItsNewPlace) {
  // The candidate passes its check, but what was copied does not (it changed in between).
  bundle(self_.AppsDir, "2.0.0");
  standins_.Answer(
      "codesign",
      {.contains = ".new", .err = "a sealed resource is missing or invalid", .exit_code = 1});
  auto r = self_.AdoptLocal();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), apps() + "(2.0.0) 설치 실패: codesign: exit status 1 a sealed " +
                                  "resource is missing or invalid");
  EXPECT_EQ(versionOf(self_.bundlePath()), "1.0.0\n");
  EXPECT_FALSE(PathExists(self_.bundlePath() + ".new"));
  auto c = calls("codesign");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].args.back(), apps());
  EXPECT_EQ(c[1].args.back(), self_.bundlePath() + ".new");
}

TEST_F(AdoptTest, AFailedInstallAnswersAtOnce) {
  bundle(self_.AppsDir, "2.0.0");
  bundle(self_.Home + "/Applications", "3.0.0");
  standins_.Answer("ditto", {.err = "ditto: Permission denied", .exit_code = 1});
  auto r = self_.AdoptLocal();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            apps() + "(2.0.0) 설치 실패: ditto: exit status 1 ditto: Permission denied");
  EXPECT_EQ(calls("ditto").size(), 1u) << "the second candidate is not tried";
}

}  // namespace
}  // namespace pelmora::selfupdate
