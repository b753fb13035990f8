#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

// The spaces screen's thumbnails of this computer's screen: a screenshot (PNG) shrunk to a
// small card or a larger view, answered as a JPEG data address. Errors are the bare failure
// text ("empty image", "shot too big", or the decoder's or encoder's own text); the caller
// logs it. Stateless and thread-safe.
namespace pelmora::thumb {

inline constexpr int kCardWidth = 320;
inline constexpr int kCardHeight = 200;
inline constexpr size_t kCardLimit = 20000;
inline constexpr int kViewSide = 1280;
inline constexpr size_t kViewLimit = 500000;

// The card: the centre of the screen cropped to 16:10, exactly 320 x 200, at most 20000 bytes
// of JPEG.
base::Result<std::string> cardJPEG(std::string_view png);

// The view: the whole screen, its longer side at most 1280, at most 500000 bytes of JPEG.
base::Result<std::string> viewJPEG(std::string_view png);

// The card's source rectangle in a width x height screen: the widest centred 16:10 area.
// Its position and size stay fractional.
struct Crop {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
};
Crop cardCrop(int width, int height);

// The view's size for a width x height screen: unchanged when the longer side is at most 1280;
// else the longer side becomes 1280 and the shorter one is scaled in proportion, rounded to
// the nearest whole number (halves up), and at least 1.
struct Size {
  int width = 0;
  int height = 0;
};
Size viewSize(int width, int height);

}  // namespace pelmora::thumb
