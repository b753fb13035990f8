#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/thumb/shot.h"

// Area-averaging resampling of a screenshot to an opaque 8-bit RGB picture.
namespace pelmora::thumb {

// One source pixel of a resampling step and its weight.
struct Tap {
  int i = 0;
  float w = 0;
};

// The taps of every output position of one axis, kept in one array.
class AxisTaps {
 public:
  int size() const { return static_cast<int>(first_.size()) - 1; }
  std::span<const Tap> at(int pos) const {
    return std::span<const Tap>(taps_).subspan(first_[pos], first_[pos + 1] - first_[pos]);
  }
  // Every position takes one source pixel with weight 1 (the axis is enlarged or kept).
  bool nearest() const { return nearest_; }

 private:
  friend AxisTaps axisTaps(int n, int srcLen, float a, float s);
  std::vector<Tap> taps_;
  std::vector<uint32_t> first_{0};  // taps of position p: [first_[p], first_[p + 1])
  bool nearest_ = false;
};

// The taps of n output positions that cover the source span [a, a + s) of an axis of srcLen
// pixels. Shrinking averages the covered area (each pixel weighted by its overlap); enlarging
// or keeping the size takes the nearest pixel. Indices stay within [0, srcLen - 1]; srcLen is at
// least 1.
AxisTaps axisTaps(int n, int srcLen, float a, float s);

// An opaque picture, 3 bytes (red, green, blue) a pixel, rows packed.
struct RGBImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// The source rectangle (x, y, w, h) of the shot resampled to outW x outH. Only the rows the
// vertical taps use are read. The shot must have pixels.
RGBImage resizeRGB(const Shot& shot, int outW, int outH, float x, float y, float w, float h);

}  // namespace pelmora::thumb
