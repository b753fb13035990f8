#pragma once

#include <compare>
#include <cstdint>

namespace pelmora::rec {

// A point or span on a media timeline: value / timescale seconds, or the invalid time, which is
// distinct from every valid one. Arithmetic on an invalid time, or one that overflows, gives
// the invalid time.
class MediaTime {
 public:
  // The invalid time.
  MediaTime() = default;
  // value / timescale seconds; invalid when the timescale is not positive.
  MediaTime(int64_t value, int32_t timescale)
      : value_(value), timescale_(timescale), valid_(timescale > 0) {}
  static MediaTime Invalid() { return MediaTime(); }

  bool valid() const { return valid_; }
  int64_t value() const { return value_; }
  int32_t timescale() const { return timescale_; }
  // NaN when invalid.
  double seconds() const;
  // The time in units of 1/timescale, rounded to the nearest (halves away from zero), into
  // `out`; false when this time is invalid or the result does not fit.
  bool rescale(int32_t timescale, int64_t& out) const;

  friend MediaTime operator+(const MediaTime& a, const MediaTime& b);
  friend MediaTime operator-(const MediaTime& a, const MediaTime& b);
  // Exact comparison of two valid times (across timescales); an invalid time orders before
  // every valid one and equals another invalid one.
  friend std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b);
  friend bool operator==(const MediaTime& a, const MediaTime& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  int64_t value_ = 0;
  int32_t timescale_ = 0;
  bool valid_ = false;
};

// The host clock (CLOCK_MONOTONIC) now, in nanoseconds: the clock on which captured frames are
// stamped.
MediaTime hostTimeNow();

}  // namespace pelmora::rec
