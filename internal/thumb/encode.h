#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "internal/base/error.h"
#include "internal/thumb/resize.h"

// Baseline JPEG encoding of thumbnails, stepping the quality down until one fits.
namespace pelmora::thumb {

// The JPEG qualities tried, in order.
inline constexpr std::array<int, 2> kQualities{60, 45};

// The picture as a baseline JPEG at this quality (4:2:0 chroma subsampling). Errors carry the
// encoder's text.
base::Result<std::string> encodeJPEG(const RGBImage& rgb, int quality);

// The first JPEG of kQualities of at most `limit` bytes, as a data address
// ("data:image/jpeg;base64,..."). Fails with "shot too big" when none fits, or with the
// encoder's error.
base::Result<std::string> encodeShot(const RGBImage& rgb, size_t limit);

}  // namespace pelmora::thumb
