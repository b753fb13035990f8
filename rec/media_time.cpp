#include "rec/media_time.h"

#include <time.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace pelmora::rec {

namespace {

using i128 = __int128;

bool fitsInt64(i128 v) {
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

// a and b on one timescale: their least common multiple when it fits, else the larger of the
// two (with rounding, as the platform's media times do).
int32_t commonTimescale(int32_t a, int32_t b) {
  if (a == b) return a;
  int64_t l = std::lcm(int64_t{a}, int64_t{b});
  if (l <= std::numeric_limits<int32_t>::max()) return static_cast<int32_t>(l);
  return a > b ? a : b;
}

// value / from in units of 1/to, rounded to the nearest, halves away from zero.
i128 convert(int64_t value, int32_t from, int32_t to) {
  if (from == to) return value;
  i128 num = i128{value} * to;
  i128 q = num / from;
  i128 r = num % from;
  if (2 * (r < 0 ? -r : r) >= from) q += num < 0 ? -1 : 1;
  return q;
}

MediaTime combine(const MediaTime& a, const MediaTime& b, int sign) {
  if (!a.valid() || !b.valid()) return MediaTime::Invalid();
  int32_t ts = commonTimescale(a.timescale(), b.timescale());
  i128 v = convert(a.value(), a.timescale(), ts) + sign * convert(b.value(), b.timescale(), ts);
  if (!fitsInt64(v)) return MediaTime::Invalid();
  return MediaTime(static_cast<int64_t>(v), ts);
}

}  // namespace

double MediaTime::seconds() const {
  if (!valid_) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(value_) / static_cast<double>(timescale_);
}

bool MediaTime::rescale(int32_t timescale, int64_t& out) const {
  if (!valid_ || timescale <= 0) return false;
  i128 v = convert(value_, timescale_, timescale);
  if (!fitsInt64(v)) return false;
  out = static_cast<int64_t>(v);
  return true;
}

MediaTime operator+(const MediaTime& a, const MediaTime& b) { return combine(a, b, 1); }
MediaTime operator-(const MediaTime& a, const MediaTime& b) { return combine(a, b, -1); }

std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b) {
  if (!a.valid() || !b.valid()) return a.valid() <=> b.valid();
  // a.v / a.ts against b.v / b.ts, exactly.
  return i128{a.value()} * b.timescale() <=> i128{b.value()} * a.timescale();
}

MediaTime hostTimeNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return MediaTime(int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec, 1'000'000'000);
}

}  // namespace pelmora::rec
