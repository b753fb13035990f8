#include "internal/desktop/consent.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::desktop {
namespace {

TEST(ConsentTest, ReadsOnlyKnownAnswers) {
  testkit::TempDir dir;
  const std::string file = dir.Sub("desktop-consent.json");
  struct Case {
    const char* text;
    Consent want;
  };
  const Case cases[] = {
      {R"({"choice":"allowed","at":"2026-01-02T03:04:05Z"})",
       {"allowed", "2026-01-02T03:04:05Z", false}},
      {R"({"choice":"later","at":"x","paired":true})", {"later", "x", false}},
      {R"({"choice":"","paired":true})", {"", "", true}},
      {R"({"choice":"maybe","paired":true})", {"", "", false}},
      {R"(not json)", {"", "", false}},
  };
  for (const auto& c : cases) {
    testkit::WriteText(file, c.text, 0600);
    Consent got = LoadConsent(dir.path());
    EXPECT_EQ(got.Choice, c.want.Choice) << c.text;
    EXPECT_EQ(got.At, c.want.At) << c.text;
    EXPECT_EQ(got.Paired, c.want.Paired) << c.text;
  }
}

TEST(ConsentTest, SaveWritesThePrivateRecordWholeAndClearRemovesBoth) {
  testkit::TempDir home;
  const std::string dir = home.Sub("App");
  ASSERT_TRUE(SaveConsent(dir, "", "", true));
  std::string text = testkit::ReadText(dir + "/desktop-consent.json").value_or("");
  EXPECT_TRUE(text.starts_with(R"({"choice":"","at":")")) << text;
  EXPECT_TRUE(text.ends_with(R"(Z","paired":true})")) << text;
  EXPECT_EQ(testkit::ModeOf(dir + "/desktop-consent.json"), std::optional<mode_t>(0600));
  EXPECT_EQ(testkit::ListDir(dir), std::vector<std::string>{"desktop-consent.json"});

  testkit::WriteText(dir + "/desktop-grants.json", "{}", 0600);
  ASSERT_TRUE(ClearConsent(dir));
  EXPECT_TRUE(testkit::ListDir(dir).empty());
  EXPECT_TRUE(ClearConsent(dir));  // nothing there: no error
}

TEST(GrantsTest, ReadsOnlyKnownKindsWithOnOrOff) {
  testkit::TempDir dir;
  const std::string file = dir.Sub("desktop-grants.json");
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* text;
    Map want;
  };
  const Case cases[] = {
      {R"({"physical":{"choice":"off","at":"x"},"terminal":{"choice":"on"}})",
       {{"physical", "off"}, {"terminal", "on"}}},
      {R"({"physical":{"choice":"maybe"}})", {}},
      {R"({"keyboard":{"choice":"off"},"terminal":{"choice":"off"}})", {{"terminal", "off"}}},
      {R"({"keyboard":true})", {}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    testkit::WriteText(file, c.text, 0600);
    EXPECT_EQ(LoadGrants(dir.path()), c.want) << c.text;
  }
  EXPECT_EQ(LoadGrants(dir.Sub("none")), Map{});
}

TEST(GrantsTest, SaveStampsEveryKnownKindAnew) {
  testkit::TempDir home;
  const std::string dir = home.Sub("App");
  testkit::WriteText(
      dir + "/desktop-grants.json",
      R"({"physical":{"choice":"off","at":"2020-01-01T00:00:00Z"},"x":{"choice":"on"}})", 0644);
  ASSERT_TRUE(SaveGrant(dir, "terminal", false));
  std::string text = testkit::ReadText(dir + "/desktop-grants.json").value_or("");
  // Both kinds, each stamped with the same new time; the unknown kind is gone.
  auto at = text.substr(text.find(R"("at":")") + 6, 20);
  EXPECT_EQ(text, R"({"physical":{"choice":"off","at":")" + at +
                      R"("},"terminal":{"choice":"off","at":")" + at + R"("}})");
  EXPECT_NE(at, "2020-01-01T00:00:00Z");
  EXPECT_EQ(testkit::ModeOf(dir + "/desktop-grants.json"), std::optional<mode_t>(0600));
  EXPECT_EQ(base::ErrorText(SaveGrant(dir, "keyboard", true)), "unknown grant");
  EXPECT_EQ(testkit::ListDir(dir), std::vector<std::string>{"desktop-grants.json"});
}

}  // namespace
}  // namespace pelmora::desktop
