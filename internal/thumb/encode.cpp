#include "internal/thumb/encode.h"

#include <turbojpeg.h>

#include <string>

#include "internal/base/base64.h"

namespace pelmora::thumb {
namespace {

constexpr std::string_view kDataPrefix = "data:image/jpeg;base64,";

class Compressor {
 public:
  Compressor() : handle_(tjInitCompress()) {}
  ~Compressor() {
    if (handle_) tjDestroy(handle_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  base::Result<std::string> encode(const RGBImage& rgb, int quality) {
    if (!handle_) return base::Fail(std::string(tjGetErrorStr2(nullptr)));
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // Baseline: TurboJPEG writes progressive JPEG only when asked to.
    const int rc = tjCompress2(handle_, rgb.pixels.data(), rgb.width, rgb.width * 3, rgb.height,
                               TJPF_RGB, &buf, &size, TJSAMP_420, quality, 0);
    base::Result<std::string> out;
    if (rc == 0) {
      out = std::string(reinterpret_cast<const char*>(buf), size);
    } else {
      out = base::Fail(std::string(tjGetErrorStr2(handle_)));
    }
    tjFree(buf);
    return out;
  }

 private:
  tjhandle handle_;
};

}  // namespace

base::Result<std::string> encodeJPEG(const RGBImage& rgb, int quality) {
  return Compressor().encode(rgb, quality);
}

base::Result<std::string> encodeShot(const RGBImage& rgb, size_t limit) {
  Compressor c;
  for (int quality : kQualities) {
    auto jpeg = c.encode(rgb, quality);
    if (!jpeg) return base::Fail(jpeg.error());
    if (jpeg->size() <= limit) return std::string(kDataPrefix) + base::base64::EncodeStd(*jpeg);
  }
  return base::Fail("shot too big");
}

}  // namespace pelmora::thumb
