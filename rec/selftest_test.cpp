#include "rec/selftest.h"

#include <gtest/gtest.h>

#include <limits>

namespace pelmora::rec {
namespace {

TEST(SelftestTest, EveryCasePassesWithTheExpectedResults) {
  const SelftestRun run = runSelftestCases();
  EXPECT_TRUE(run.ok);
  const std::vector<std::pair<std::string, Json>> want = {
      {"빈 위", 0},
      {"알림 센터 layer 21 전체 화면", 0},
      {"Dock layer 20", 0},
      {"메뉴 막대 layer 24", 0},
      {"같은 자리 더 큰 브라우저 창", 100},
      {"왼쪽 절반", 50},
      {"투명한 창", 0},
      {"알림 센터 + 절반", 50},
      {"1280×800 ×2 그대로", "2560x1600"},
      {"홀수는 짝수로", "1440x900"},
      {"5K 최대화 5120×2830", "4096x2264"},
      {"세로 2000×5000", "920x2304"},
  };
  ASSERT_EQ(run.cases.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(run.cases[i],
              Json(Json::Object{{"case", want[i].first}, {"got", want[i].second}, {"ok", true}}))
        << want[i].first;
  }
}

TEST(SelftestTest, SizeValues) {
  using P = std::pair<int64_t, int64_t>;
  struct Case {
    const char* value;
    std::optional<P> want;
  };
  const Case cases[] = {
      {"3840x2400", P{3840, 2400}},
      {"1921x1081", P{1920, 1080}},
      {"1281x721", P{1280, 720}},
      {"1920xabcx1080", P{1920, 1080}},
      {"x1920xx1080x", P{1920, 1080}},
      {"+1920x-0x1080", std::nullopt},  // three numbers
      {"+1920x1080", P{1920, 1080}},
      {"1920", std::nullopt},
      {"1920x1080x2", std::nullopt},
      {"", std::nullopt},
      {"x", std::nullopt},
      {"1920X1080", std::nullopt},
      {"1920 x1080", std::nullopt},
      {"3x3", P{2, 2}},
      {"1x1080", std::nullopt},  // a side below 2
      {"-4x1080", std::nullopt},
      {"0x0", std::nullopt},
      {"99999999999999999999x1080", std::nullopt},  // does not read: one number left
  };
  for (const auto& c : cases) EXPECT_EQ(parseSize(c.value), c.want) << c.value;
}

TEST(SelftestTest, SignedDecimalIntegers) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"120", 120},
      {"+7", 7},
      {"-3", -3},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"--5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInteger(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace pelmora::rec
