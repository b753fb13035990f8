#include "internal/thumb/resize.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace pelmora::thumb {

AxisTaps axisTaps(int n, int srcLen, float a, float s) {
  AxisTaps t;
  t.first_.reserve(static_cast<size_t>(n) + 1);
  const float c = s / static_cast<float>(n);
  t.nearest_ = c <= 1;
  const auto clampIndex = [srcLen](float j) {
    return static_cast<int>(std::clamp(j, 0.0f, static_cast<float>(srcLen - 1)));
  };
  for (int i = 0; i < n; ++i) {
    const float fi = static_cast<float>(i);
    if (c <= 1) {
      t.taps_.push_back({clampIndex(std::floor((fi + 0.5f) * c + a)), 1});
    } else {
      const float lo = fi * c + a;
      const float hi = (fi + 1) * c + a;
      for (float j = std::floor(lo); j < hi; ++j) {
        const float overlap = std::min(j + 1, hi) - std::max(j, lo);
        if (overlap > 0) t.taps_.push_back({clampIndex(j), overlap / c});
      }
    }
    t.first_.push_back(static_cast<uint32_t>(t.taps_.size()));
  }
  return t;
}

RGBImage resizeRGB(const Shot& shot, int outW, int outH, float x, float y, float w, float h) {
  const AxisTaps across = axisTaps(outW, shot.width, x, w);
  const AxisTaps down = axisTaps(outH, shot.height, y, h);

  int low = std::numeric_limits<int>::max();
  int high = -1;
  for (int oy = 0; oy < outH; ++oy) {
    for (const Tap& t : down.at(oy)) {
      low = std::min(low, t.i);
      high = std::max(high, t.i);
    }
  }

  RGBImage out{.width = outW,
               .height = outH,
               .pixels = std::vector<uint8_t>(static_cast<size_t>(outW) * outH * 3)};
  if (high < low) return out;

  // One converted source row at a time; one line of horizontal sums for every row used.
  const size_t line = static_cast<size_t>(outW) * 3;
  std::vector<uint8_t> row(static_cast<size_t>(shot.width) * 3);
  auto sums = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(high - low + 1) * line);
  for (int sy = low; sy <= high; ++sy) {
    readRow(shot, sy, row);
    float* s = sums.get() + static_cast<size_t>(sy - low) * line;
    if (across.nearest()) {
      // One tap of weight 1 a column: the sum is the pixel itself.
      for (int ox = 0; ox < outW; ++ox, s += 3) {
        const uint8_t* p = row.data() + static_cast<size_t>(across.at(ox).front().i) * 3;
        s[0] = p[0], s[1] = p[1], s[2] = p[2];
      }
      continue;
    }
    for (int ox = 0; ox < outW; ++ox, s += 3) {
      float r = 0, g = 0, b = 0;
      for (const Tap& t : across.at(ox)) {
        const uint8_t* p = row.data() + static_cast<size_t>(t.i) * 3;
        r += t.w * p[0];
        g += t.w * p[1];
        b += t.w * p[2];
      }
      s[0] = r, s[1] = g, s[2] = b;
    }
  }

  auto acc = std::make_unique_for_overwrite<float[]>(line);
  for (int oy = 0; oy < outH; ++oy) {
    const std::span<const Tap> taps = down.at(oy);
    const float* total = acc.get();
    if (down.nearest()) {
      // One row of weight 1: its sums are the totals.
      total = sums.get() + static_cast<size_t>(taps.front().i - low) * line;
    } else {
      std::fill_n(acc.get(), line, 0.0f);
      for (const Tap& t : taps) {
        const float* s = sums.get() + static_cast<size_t>(t.i - low) * line;
        for (size_t k = 0; k < line; ++k) acc[k] += t.w * s[k];
      }
    }
    uint8_t* o = out.pixels.data() + static_cast<size_t>(oy) * line;
    for (size_t k = 0; k < line; ++k)
      o[k] = static_cast<uint8_t>(std::clamp(total[k] + 0.5f, 0.0f, 255.0f));
  }
  return out;
}

}  // namespace pelmora::thumb
