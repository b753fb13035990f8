#include "internal/link/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace pelmora::link {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

RandomSource fixed(uint64_t bits) {
  return [bits] { return bits; };
}

constexpr uint64_t kLowest = 0;                // u = 0
constexpr uint64_t kHalf = uint64_t{1} << 63;  // u = 0.5
constexpr uint64_t kHighest = ~uint64_t{0};    // u = 1 - 2^-53

TEST(BackoffTest, DoublesFromMinUpToMaxThenJitters) {
  struct Case {
    uint64_t step;
    base::Duration min, max;
    base::Duration base;  // before jitter
  };
  const Case cases[] = {
      {0, 1s, 60s, 1s},
      {1, 1s, 60s, 2s},
      {2, 1s, 60s, 4s},
      {3, 1s, 60s, 8s},
      {4, 1s, 60s, 16s},
      {5, 1s, 60s, 32s},
      {6, 1s, 60s, 60s},
      {7, 1s, 60s, 60s},
      {1000, 1s, 60s, 60s},
      {0, 100ms, 250ms, 100ms},
      {1, 100ms, 250ms, 200ms},
      {2, 100ms, 250ms, 250ms},
      {0, 5s, 2s, 2s},  // a cap below the start wins
      {UINT64_MAX, 1s, 60s, 60s},
      {62, 1s, 24h * 365 * 100, 24h * 365 * 100},  // no overflow on the way
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "step " << c.step << " base " << nanoseconds(c.base).count());
    const double ns = static_cast<double>(nanoseconds(c.base).count());
    EXPECT_EQ(Backoff(c.step, c.min, c.max, fixed(kHalf)), c.base);
    EXPECT_EQ(nanoseconds(Backoff(c.step, c.min, c.max, fixed(kLowest))).count(),
              static_cast<int64_t>(ns * 0.8));
    // u just below 1 rounds to the factor 1.2 itself.
    base::Duration high = Backoff(c.step, c.min, c.max, fixed(kHighest));
    EXPECT_LE(high, c.base / 5 * 6);
    EXPECT_GT(nanoseconds(high).count(), static_cast<int64_t>(ns * 1.19999));
  }
}

TEST(BackoffTest, OnlyTheTop53BitsCount) {
  EXPECT_EQ(Backoff(0, 1s, 60s, fixed(kHalf | 0x7ff)), 1s);
  EXPECT_EQ(Backoff(0, 1s, 60s, fixed(0x7ff)), 800ms);
}

TEST(BackoffTest, AHugeCapSaturatesInsteadOfOverflowing) {
  EXPECT_EQ(Backoff(UINT64_MAX, 1s, base::Duration::max(), fixed(kHighest)), base::Duration::max());
}

TEST(BackoffTest, TheSystemGeneratorStaysWithinTwentyPercent) {
  // The failures of a run that never reaches `ready`: about 1, 2, 4, ... 32, 60, 60 s.
  const base::Duration bases[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (uint64_t step = 0; step < std::size(bases); ++step) {
    for (int i = 0; i < 200; ++i) {
      base::Duration d = Backoff(step, 1s, 60s);
      ASSERT_GE(d, bases[step] * 4 / 5) << step;
      ASSERT_LE(d, bases[step] * 6 / 5) << step;
    }
  }
}

}  // namespace
}  // namespace pelmora::link
