#include "internal/desktop/consent.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pelmora::desktop
