#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "internal/base/error.h"

// A decoded screenshot and the reading of its rows as opaque 8-bit colour.
namespace pelmora::thumb {

// How a decoded screenshot keeps its pixels. Every PNG is reduced to one of these: grey stays
// grey, and everything else (palette, transparency chunks, grey with alpha, 16 bits) becomes
// 8-bit colour, with straight alpha when the image has any transparency.
enum class Layout {
  kGrey,  // one byte a pixel
  kRGB,   // red, green, blue
  kRGBA,  // red, green, blue, straight (not premultiplied) alpha
};

// A decoded screenshot. An image without pixels has width or height 0 and no buffer.
struct Shot {
  int width = 0;
  int height = 0;
  Layout layout = Layout::kRGB;
  size_t stride = 0;  // bytes from one row to the next
  std::unique_ptr<uint8_t[]> pixels;

  const uint8_t* row(int y) const { return pixels.get() + static_cast<size_t>(y) * stride; }
};

// The largest screenshot decoded, in pixels (width x height): 2^26, about 67 million, enough
// for two 8K displays side by side (66.4 million) or five 4K displays in a row (19200 x 2160).
// A bound on the area rather than on each side, since a row of displays is long and low.
inline constexpr int64_t kMaxShotPixels = int64_t{1} << 26;

// Decodes PNG bytes of any colour type and bit depth. A PNG whose header gives a width or
// height of 0 answers an empty Shot (the caller decides what an empty image means). A header
// whose area is above kMaxShotPixels fails with "image too large: <w> x <h> pixels" before
// any pixel memory is taken. Other errors carry the decoder's own text.
base::Result<Shot> decodeShot(std::string_view png);

// Row y of the shot composited over white, as 8-bit red, green, blue: out holds 3 * width
// bytes.
void readRow(const Shot& shot, int y, std::span<uint8_t> out);

}  // namespace pelmora::thumb
