#include "internal/thumb/thumb.h"

#include <algorithm>
#include <cstdint>

#include "internal/thumb/encode.h"
#include "internal/thumb/resize.h"
#include "internal/thumb/shot.h"

namespace pelmora::thumb {
namespace {

base::Result<Shot> decodeScreen(std::string_view png) {
  auto shot = decodeShot(png);
  if (shot && (shot->width == 0 || shot->height == 0)) return base::Fail("empty image");
  return shot;
}

}  // namespace

Crop cardCrop(int width, int height) {
  const double w = width, h = height;
  // Wider than 16:10: the full height, centred across.
  if (int64_t{kCardWidth} * height < int64_t{kCardHeight} * width) {
    return {.x = static_cast<float>((w - 1.6 * h) / 2),
            .y = 0,
            .w = static_cast<float>(1.6 * h),
            .h = static_cast<float>(h)};
  }
  return {.x = 0,
          .y = static_cast<float>((h - 0.625 * w) / 2),
          .w = static_cast<float>(w),
          .h = static_cast<float>(0.625 * w)};
}

Size viewSize(int width, int height) {
  const int64_t longer = std::max(width, height);
  const int64_t shorter = std::min(width, height);
  if (longer <= kViewSide) return {width, height};
  // kViewSide * shorter / longer, rounded half up in whole numbers.
  const int64_t scaled = (2 * kViewSide * shorter + longer) / (2 * longer);
  const int other = static_cast<int>(std::max<int64_t>(scaled, 1));
  return width >= height ? Size{kViewSide, other} : Size{other, kViewSide};
}

base::Result<std::string> cardJPEG(std::string_view png) {
  auto shot = decodeScreen(png);
  if (!shot) return base::Fail(shot.error());
  const Crop c = cardCrop(shot->width, shot->height);
  return encodeShot(resizeRGB(*shot, kCardWidth, kCardHeight, c.x, c.y, c.w, c.h), kCardLimit);
}

base::Result<std::string> viewJPEG(std::string_view png) {
  auto shot = decodeScreen(png);
  if (!shot) return base::Fail(shot.error());
  const Size size = viewSize(shot->width, shot->height);
  return encodeShot(resizeRGB(*shot, size.width, size.height, 0, 0, static_cast<float>(shot->width),
                              static_cast<float>(shot->height)),
                    kViewLimit);
}

}  // namespace pelmora::thumb
