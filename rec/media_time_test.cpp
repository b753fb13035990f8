#include "rec/media_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelmora::rec {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(MediaTimeTest, ArithmeticAcrossTimescales) {
  EXPECT_EQ(MediaTime(119, 60) + MediaTime(500, 1000), MediaTime(7450, 3000));
  EXPECT_DOUBLE_EQ((MediaTime(119, 60) + MediaTime(500, 1000)).seconds(), 119 / 60.0 + 0.5);
  EXPECT_EQ(MediaTime(3, 2) - MediaTime(1, 3), MediaTime(7, 6));
  EXPECT_EQ((MediaTime(3, 2) - MediaTime(1, 3)).timescale(), 6);
  EXPECT_EQ(MediaTime(1, 60) - MediaTime(1, 60), MediaTime(0, 1));
  // Nanoseconds against a 60th: the least common multiple does not fit 32 bits, the larger
  // timescale is kept.
  const MediaTime d = MediaTime(2'000'000'000, 1'000'000'000) - MediaTime(1, 60);
  EXPECT_EQ(d.timescale(), 1'000'000'000);
  EXPECT_EQ(d.value(), 1'983'333'333);
}

TEST(MediaTimeTest, InvalidAndOverflowingTimes) {
  const MediaTime invalid;
  EXPECT_FALSE(invalid.valid());
  EXPECT_FALSE(MediaTime(5, 0).valid());
  EXPECT_FALSE(MediaTime(5, -60).valid());
  EXPECT_TRUE(std::isnan(invalid.seconds()));
  EXPECT_FALSE((invalid + MediaTime(1, 60)).valid());
  EXPECT_FALSE((MediaTime(1, 60) - invalid).valid());
  EXPECT_FALSE((MediaTime(kMax, 1) + MediaTime(1, 1)).valid());
  EXPECT_FALSE((MediaTime(-kMax, 7) - MediaTime(kMax, 7)).valid());
  int64_t out = 0;
  EXPECT_FALSE(invalid.rescale(90000, out));
  EXPECT_FALSE(MediaTime(kMax, 1).rescale(90000, out));
}

TEST(MediaTimeTest, ComparesExactlyAndInvalidFirst) {
  EXPECT_EQ(MediaTime(1, 60), MediaTime(1500, 90000));
  EXPECT_LT(MediaTime(1, 3), MediaTime(333'333'334, 1'000'000'000));
  EXPECT_GT(MediaTime(1, 3), MediaTime(333'333'333, 1'000'000'000));
  EXPECT_LT(MediaTime(), MediaTime(-kMax, 1));
  EXPECT_EQ(MediaTime(), MediaTime::Invalid());
}

TEST(MediaTimeTest, RescaleRoundsToTheNearestHalvesAwayFromZero) {
  struct Case {
    MediaTime t;
    int32_t timescale;
    int64_t want;
  };
  const Case cases[] = {
      {MediaTime(1, 60), 90000, 1500},
      {MediaTime(1'000'005'555, 1'000'000'000), 90000, 90000},
      {MediaTime(1'000'005'556, 1'000'000'000), 90000, 90001},
      {MediaTime(1, 180000), 90000, 1},  // half: away from zero
      {MediaTime(-1, 180000), 90000, -1},
      {MediaTime(1, 180001), 90000, 0},
      {MediaTime(7, 1), 1, 7},
  };
  for (const auto& c : cases) {
    int64_t got = 0;
    ASSERT_TRUE(c.t.rescale(c.timescale, got));
    EXPECT_EQ(got, c.want) << c.t.value() << "/" << c.t.timescale();
  }
}

TEST(MediaTimeTest, HostTimeMovesForward) {
  const MediaTime a = hostTimeNow();
  const MediaTime b = hostTimeNow();
  EXPECT_TRUE(a.valid());
  EXPECT_EQ(a.timescale(), 1'000'000'000);
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace pelmora::rec
