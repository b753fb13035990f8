#include "internal/desktop/tool_result.h"

#include <gtest/gtest.h>

namespace pelmora::desktop {
namespace {

toolResult withText(std::string text, bool isError = false) {
  return {.content = {{.type = "text", .text = std::move(text)}}, .isError = isError};
}

TEST(ToolResultTest, TheEnvelopeIsTheObjectInTheFirstTextItem) {
  auto env = withText(R"({"data":{"app":"Notes"},"error":null})").envelope();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("data").text, R"({"app":"Notes"})");
  EXPECT_EQ(env->at("error").text, "null");

  EXPECT_FALSE(toolResult{}.envelope());
  EXPECT_FALSE(withText("[1]").envelope());
  EXPECT_FALSE(withText("null").envelope());
  EXPECT_FALSE(withText("done").envelope());
  // Only the first item counts.
  toolResult imageFirst{.content = {{.type = "image", .data = "aGk=", .mimeType = "image/png"},
                                    {.type = "text", .text = "{}"}}};
  EXPECT_FALSE(imageFirst.envelope());
}

TEST(ToolResultTest, ErrorCodes) {
  using pair = std::pair<std::string, std::string>;
  EXPECT_EQ(withText(R"({"error":{"code":"APP_NOT_FOUND","message":"no such app"}})").errorCode(),
            pair("APP_NOT_FOUND", "no such app"));
  EXPECT_EQ(withText(R"({"data":{}})").errorCode(), pair());
  EXPECT_EQ(withText(R"({"error":"broken"})").errorCode(), pair());
  EXPECT_EQ(withText(R"({"error":{"code":7,"message":"x"}})").errorCode(), pair());
  EXPECT_EQ(withText("not json").errorCode(), pair());
}

TEST(ToolResultTest, EngineErrorsAreReadFromFailedResultsOnly) {
  constexpr std::string_view text =
      R"({"error":{"code":"POLICY_DENIED","message":"no","details":{"cause":"c","check":"foreground",)"
      R"("effect":"focus_steal","foreground_effect":true,"physical_delivery_started":false,)"
      R"("checks":[{"check":"front","status":"fail"}]},"disposition":{"delivery":"not_delivered"}}})";
  auto e = engineErrorOf(withText(std::string(text), true));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "POLICY_DENIED");
  EXPECT_EQ(e->details.cause, "c");
  EXPECT_EQ(e->details.check, "foreground");
  EXPECT_EQ(e->details.effect, "focus_steal");
  EXPECT_TRUE(e->details.foreground_effect);
  EXPECT_EQ(e->details.physical_delivery_started, std::optional<bool>(false));
  ASSERT_EQ(e->details.checks.size(), 1u);
  EXPECT_EQ(e->details.checks[0].status, "fail");
  EXPECT_EQ(e->disposition.delivery, "not_delivered");

  EXPECT_FALSE(engineErrorOf(withText(std::string(text), false)));
  EXPECT_FALSE(engineErrorOf(withText(R"({"data":{}})", true)));
  EXPECT_FALSE(engineErrorOf(withText(R"({"error":{"details":{"checks":"all"}}})", true)));
  auto bare = engineErrorOf(withText(R"({"error":{"code":"ACTION_FAILED"}})", true));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->details.physical_delivery_started, std::nullopt);
}

}  // namespace
}  // namespace pelmora::desktop
