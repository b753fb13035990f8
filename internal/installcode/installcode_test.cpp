#include "internal/installcode/installcode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::installcode {
namespace {

using testkit::StandInCall;

const std::optional<std::string> kNone;

std::string fixture(const std::string& name) {
  auto text = testkit::ReadText(std::string(INSTALLCODE_TESTDATA) + "/" + name);
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

TEST(FromNameTest, Cases) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Pelmora-K7QX-4M2P.dmg", "K7QX-4M2P"},
      {"pelmora-k7qx-4m2p.dmg", "K7QX-4M2P"},
      {"Pelmora-k7Qx-4M2p.DMG", "K7QX-4M2P"},
      {"Pelmora-K7QX-4M2P (1).dmg", "K7QX-4M2P"},
      {"Pelmora-K7QX-4M2P(1).dmg", "K7QX-4M2P"},
      {"Pelmora-K7QX-4M2P \t(23).dmg", "K7QX-4M2P"},
      {"Pelmora-K7QX-4M2P (1)", "K7QX-4M2P"},
      {"Pelmora-K7QX-4M2P.app", "K7QX-4M2P"},
      {"Pelmora-K7QX-4M2P.exe", "K7QX-4M2P"},
      {"Pelmora-K7QX-4M2P", "K7QX-4M2P"},
      {"  Pelmora-K7QX-4M2P.dmg \n", "K7QX-4M2P"},
      {"My Pelmora installer-copy-K7QX-4M2P.dmg", "K7QX-4M2P"},
      {"-ABCD-EFGH.dmg", "ABCD-EFGH"},
      {"-2345-6789.dmg", "2345-6789"},
      {"/Users/mina.kim/Pelmora-K7QX-4M2P", "K7QX-4M2P"},  // the dot is in a folder name
      // No code:
      {"Pelmora-K7QX-4M2P (1) (2).dmg", kNone},
      {"Pelmora-K7QX-4M2P ().dmg", kNone},
      {"Pelmora-K7QI-4M2P.dmg", kNone},
      {"Pelmora-K7QO-4M2P.dmg", kNone},
      {"Pelmora-K7Q0-4M2P.dmg", kNone},
      {"Pelmora-K7QX-4M21.dmg", kNone},
      {"Pelmora-k7qi-4m2p.dmg", kNone},
      {"Pelmora-K7QX-4M2P.zip", kNone},
      {"Pelmora-K7QX-4M2P.dmg.zip", kNone},
      {"Pelmora-K7QX-4M2P.dmg (1)", kNone},
      {"Pelmora-K7QX-4M2PA.dmg", kNone},
      {"Pelmora-K7Q-4M2P.dmg", kNone},
      {"K7QX-4M2P.dmg", kNone},
      {"Pelmora_K7QX_4M2P.dmg", kNone},
      {"Pelmora-\u212a7QX-4M2P.dmg", kNone},  // Kelvin sign, not K
      {"Pelmora.dmg", kNone},
      {".dmg", kNone},
      {"", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(FromName(c.name), c.want) << c.name;
}

TEST(FromHdiutilTest, Fixtures) {
  const std::string inPelmora = "/Volumes/Pelmora/Pelmora.app/Contents/MacOS/pelmora-app";
  const std::string inPelmora1 = "/Volumes/Pelmora 1/Pelmora.app/Contents/MacOS/pelmora-app";
  const std::string installed =
      "/Users/mina/Library/Application Support/Pelmora/App/Pelmora.app/Contents/MacOS/pelmora-app";
  struct Case {
    const char* file;
    std::string exe;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one_image.plist", inPelmora, "K7QX-4M2P"},
      {"one_image.plist", installed, "K7QX-4M2P"},
      {"one_image.plist", "", "K7QX-4M2P"},
      {"same_code.plist", installed, "K7QX-4M2P"},
      {"same_code.plist", inPelmora1, "K7QX-4M2P"},
      {"different_codes.plist", inPelmora, "K7QX-4M2P"},
      {"different_codes.plist", inPelmora1, "ZW8R-T3HN"},
      {"different_codes.plist", installed, kNone},
      {"different_codes.plist", "", kNone},
      {"different_codes.plist", "/Volumes/FontPack/Pelmora.app/Contents/MacOS/pelmora-app", kNone},
      {"different_codes.plist", "/Volumes/Pelmora 1", "ZW8R-T3HN"},  // the mount point itself
      {"different_codes.plist", "/Volumes/Pelmora 12/pelmora-app", kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromHdiutil(fixture(c.file), c.exe), c.want) << c.file << " with " << c.exe;
  }
}

// A property list of images, each a path (or none) and mount points.
std::string imagesPlist(
    const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>>& images) {
  std::string out = "<plist version=\"1.0\"><dict><key>images</key><array>";
  for (const auto& [path, mounts] : images) {
    out += "<dict>";
    if (path) out += "<key>image-path</key><string>" + *path + "</string>";
    out += "<key>system-entities</key><array>";
    for (const auto& m : mounts)
      out += "<dict><key>mount-point</key><string>" + m + "</string></dict>";
    out += "</array></dict>";
  }
  return out + "</array></dict></plist>";
}

TEST(FromHdiutilTest, Cases) {
  const std::string exe = "/Volumes/B/Pelmora.app/Contents/MacOS/pelmora-app";
  struct Case {
    const char* what;
    std::string plist;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"image without a path is skipped",
       imagesPlist({{std::nullopt, {"/Volumes/X"}}, {"/d/P-K7QX-4M2P.dmg", {}}}), "K7QX-4M2P"},
      {"entry that is not a dictionary is skipped",
       "<plist><dict><key>images</key><array><string>/d/P-ZW8R-T3HN.dmg</string>"
       "<dict><key>image-path</key><string>/d/P-K7QX-4M2P.dmg</string></dict></array></dict></"
       "plist>",
       "K7QX-4M2P"},
      {"codes in upper case compare equal",
       imagesPlist(
           {{"/d/P-k7qx-4m2p.dmg", {"/Volumes/A"}}, {"/d/P-K7QX-4M2P.dmg", {"/Volumes/C"}}}),
       "K7QX-4M2P"},
      {"the image holding the executable decides",
       imagesPlist(
           {{"/d/P-K7QX-4M2P.dmg", {"/Volumes/A"}}, {"/d/P-ZW8R-T3HN.dmg", {"/Volumes/B"}}}),
       "ZW8R-T3HN"},
      {"trailing slashes on a mount point",
       imagesPlist(
           {{"/d/P-K7QX-4M2P.dmg", {"/Volumes/A"}}, {"/d/P-ZW8R-T3HN.dmg", {"/Volumes/B//"}}}),
       "ZW8R-T3HN"},
      {"any of an image's mount points",
       imagesPlist({{"/d/P-K7QX-4M2P.dmg", {"/Volumes/A"}},
                    {"/d/P-ZW8R-T3HN.dmg", {"/Volumes/C", "/Volumes/B"}}}),
       "ZW8R-T3HN"},
      {"a root mount point holds nothing",
       imagesPlist({{"/d/P-K7QX-4M2P.dmg", {"/"}}, {"/d/P-ZW8R-T3HN.dmg", {"/Volumes/C"}}}), kNone},
      {"a parent folder of the executable counts",
       imagesPlist({{"/d/P-K7QX-4M2P.dmg", {"/Volumes/A"}}, {"/d/P-ZW8R-T3HN.dmg", {"/Volumes"}}}),
       "ZW8R-T3HN"},
      {"a string prefix is no folder",
       imagesPlist({{"/d/P-K7QX-4M2P.dmg", {"/Vol"}}, {"/d/P-ZW8R-T3HN.dmg", {"/Volumes/C"}}}),
       kNone},
      {"two images on the executable's volume still disagree",
       imagesPlist(
           {{"/d/P-K7QX-4M2P.dmg", {"/Volumes/B"}}, {"/d/P-ZW8R-T3HN.dmg", {"/Volumes/B"}}}),
       kNone},
      {"mount points of images without a code do not count",
       imagesPlist({{"/d/P-K7QX-4M2P.dmg", {"/Volumes/A"}},
                    {"/d/P-ZW8R-T3HN.dmg", {"/Volumes/C"}},
                    {"/d/Other.dmg", {"/Volumes/B"}}}),
       kNone},
      {"the file name is the last path element",
       imagesPlist({{"/Users/x-K7QX-4M2P.dmg/Other.dmg", {}}}), kNone},
      {"a path ending in a slash", imagesPlist({{"/d/P-K7QX-4M2P.dmg/", {}}}), "K7QX-4M2P"},
      {"no images", imagesPlist({}), kNone},
      {"root is a list", "<plist><array><dict><key>images</key><array/></dict></array></plist>",
       kNone},
      {"images is not a list",
       "<plist><dict><key>images</key><dict><key>image-path</key><string>/d/P-K7QX-4M2P.dmg</"
       "string>"
       "</dict></dict></plist>",
       kNone},
      {"unreadable list", "<plist><dict><key>images</key><array><dict>", kNone},
      {"not a property list", "hdiutil: info: failed", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(FromHdiutil(c.plist, exe), c.want) << c.what;
}

class FindTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp_;
  testkit::StandIns standins_{tmp_.path()};
  const std::string exe_ = "/Volumes/Pelmora 1/Pelmora.app/Contents/MacOS/pelmora-app";
};

TEST_F(FindTest, AsksHdiutilForTheAttachedImages) {
  standins_.Answer("hdiutil", {.args = std::vector<std::string>{"info", "-plist"},
                               .out = fixture("different_codes.plist")});
  EXPECT_EQ(Find("darwin", exe_), "ZW8R-T3HN");
  EXPECT_EQ(standins_.Calls("hdiutil"),
            (std::vector<StandInCall>{{"hdiutil", {"info", "-plist"}}}));
}

TEST_F(FindTest, NoCodeWhenHdiutilFails) {
  standins_.Answer(
      "hdiutil",
      {.out = fixture("one_image.plist"), .err = "hdiutil: info failed\n", .exit_code = 1});
  EXPECT_EQ(Find("darwin", exe_), kNone);
}

TEST_F(FindTest, NoCodeWhenHdiutilSaysNothing) {
  EXPECT_EQ(Find("darwin", exe_), kNone);
  EXPECT_EQ(standins_.Calls("hdiutil").size(), 1u);
}

TEST_F(FindTest, NoCodeWhenHdiutilIsMissing) {
  EXPECT_EQ(Find("darwin", exe_, consts::SystemTools::Under(tmp_.Sub("nowhere"))), kNone);
}

TEST_F(FindTest, HungHdiutilIsKilledAtTheLimit) {
  // The whole list is written before the hang: output of a command that ran out of time is
  // given up all the same.
  standins_.Answer("hdiutil", {.out = fixture("one_image.plist"), .hang = true});
  // The limit leaves a stand-in time to start and record its call on a slow machine.
  EXPECT_EQ(Find("darwin", exe_, consts::Tools(), std::chrono::seconds(2)), kNone);
  EXPECT_EQ(standins_.Calls("hdiutil").size(), 1u);
}

TEST_F(FindTest, OtherSystemsHaveNoCode) {
  standins_.Answer("hdiutil", {.out = fixture("one_image.plist")});
  EXPECT_EQ(Find("linux", exe_), kNone);
  EXPECT_TRUE(standins_.Calls("hdiutil").empty());
}

}  // namespace
}  // namespace pelmora::installcode
