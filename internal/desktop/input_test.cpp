#include "internal/desktop/input.h"

#include <gtest/gtest.h>

#include "internal/desktop/tool_result.h"

namespace pelmora::desktop {
namespace {

using namespace std::chrono_literals;

toolResult failed(std::string error) {
  return toolResult{.content = {{.type = "text", .text = R"({"error":)" + error + "}"}},
                    .isError = true};
}

TEST(InputTest, WhichAnswersNeedTheForeground) {
  struct Case {
    std::string error;
    bool want;
  };
  const Case cases[] = {
      {R"({"code":"ACTION_FAILED","details":{"cause":"background_chord"},"disposition":{"delivery":"not_delivered"}})",
       true},
      {R"({"code":"X","details":{"cause":"exact_window_focus_unconfirmed"},"disposition":{"delivery":"not_delivered"}})",
       true},
      {R"({"code":"ACTION_FAILED","details":{"cause":"background_chord"},"disposition":{"delivery":"delivered_unverified"}})",
       false},
      {R"({"code":"POLICY_DENIED","details":{"check":"foreground"},"disposition":{"delivery":"not_delivered"}})",
       true},
      {R"({"code":"POLICY_DENIED","details":{"checks":[{"check":"supported_action","status":"fail"},{"check":"a","status":"pass"}]},"disposition":{"delivery":"not_delivered"}})",
       true},
      {R"({"code":"POLICY_DENIED","details":{"checks":[{"check":"supported_action","status":"fail"},{"check":"a","status":"fail"}]},"disposition":{"delivery":"not_delivered"}})",
       false},
      {R"({"code":"POLICY_DENIED","details":{"checks":[{"check":"other","status":"fail"}]},"disposition":{"delivery":"not_delivered"}})",
       false},
      {R"({"code":"POLICY_DENIED","details":{"checks":[]},"disposition":{"delivery":"not_delivered"}})",
       false},
      {R"({"code":"ACTION_FAILED","details":{"checks":[{"check":"supported_action","status":"fail"}]},"disposition":{"delivery":"not_delivered"}})",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(needsForeground(failed(c.error)), c.want) << c.error;
  // An answer that is not an error never does.
  toolResult ok = failed(
      R"({"disposition":{"delivery":"not_delivered"},"details":{"cause":"background_chord"}})");
  ok.isError = false;
  EXPECT_FALSE(needsForeground(ok));
}

TEST(InputTest, OwnInputIsTheLastRealInputAndA300msTail) {
  base::TimePoint from = base::SteadyClock::now();
  base::TimePoint to = from + 2s;
  EXPECT_FALSE(ownInput(to, std::nullopt, std::nullopt)) << "before any real input";
  EXPECT_FALSE(ownInput(from - 1ms, from, to));
  EXPECT_TRUE(ownInput(from, from, to));
  EXPECT_TRUE(ownInput(to + 250ms, from, to));
  EXPECT_TRUE(ownInput(to + 300ms, from, to));
  EXPECT_FALSE(ownInput(to + 350ms, from, to));
}

TEST(InputTest, TextRoles) {
  for (const char* r : {"AXTextField", "textarea", "AXSearchField", "AXComboBox", "TEXT"}) {
    EXPECT_TRUE(textRole(r)) << r;
  }
  for (const char* r : {"AXButton", "", "AXStaticTex"}) EXPECT_FALSE(textRole(r)) << r;
}

}  // namespace
}  // namespace pelmora::desktop
