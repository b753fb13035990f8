// Screenshots (PNG of any kind) shrunk to the spaces screen's card and view. No picture may take
// more memory at once than the largest screenshot decoded (4 bytes a pixel at the bound).

#include "internal/thumb/thumb.h"

#include "fuzz/fuzz.h"
#include "internal/thumb/shot.h"
#include "internal/thumb/test_alloc.h"
#include "internal/thumb/test_png.h"

using namespace pelmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view png = fuzz::Text(data, size);
  constexpr size_t kMost = 4 * static_cast<size_t>(thumb::kMaxShotPixels);
  for (auto shrink : {thumb::cardJPEG, thumb::viewJPEG}) {
    thumb::testalloc::Watch watch(kMost);
    auto jpeg = shrink(png);
    if (watch.largest() > kMost) fuzz::Broken("a picture asked for more than the largest screen");
    if (jpeg && !jpeg->starts_with("data:image/jpeg;base64,")) fuzz::Broken("not a data address");
    if (!jpeg && jpeg.error().Text().empty()) fuzz::Broken("a failure without a text");
  }
  return 0;
}

void pelmora::fuzz::Generated(const Run& run) {
  // 750 KB of PNG that declares 768 MB of pixels.
  run(thumb::testpng::blackPNG(16000, 16000));
}
