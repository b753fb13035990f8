#include "internal/thumb/shot.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace pelmora::thumb {
namespace {

constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";

// libpng reports failures by jumping back to the setjmp in readPNG. Everything it may jump
// over lives here, outside that function's frame, so that nothing is left half-updated or
// undestroyed: the caller owns this record and frees libpng's structures afterwards.
struct PNGRead {
  std::string_view input;
  size_t offset = 0;
  char error[256] = {};
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<png_bytep> rows;
  Shot shot;

  ~PNGRead() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

void readData(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<PNGRead*>(png_get_io_ptr(png));
  if (n > r->input.size() - r->offset) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, r->input.data() + r->offset, n);
  r->offset += n;
}

void onError(png_structp png, png_const_charp message) {
  auto* r = static_cast<PNGRead*>(png_get_error_ptr(png));
  std::snprintf(r->error, sizeof r->error, "%s", message);
  png_longjmp(png, 1);
}

// Warnings (unknown profiles, damaged ancillary chunks) do not stop the picture.
void onWarning(png_structp, png_const_charp) {}

// Reads the whole image into r.shot. False when libpng failed (its text is in r.error).
// Memory allocation failures throw, and nothing here needs unwinding past libpng.
bool readPNG(PNGRead& r) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_read_fn(r.png, &r, readData);
  png_read_info(r.png, r.info);
  // The header alone decides the memory the pixels take; refuse before taking it.
  const uint64_t width = png_get_image_width(r.png, r.info);
  const uint64_t height = png_get_image_height(r.png, r.info);
  if (width * height > static_cast<uint64_t>(kMaxShotPixels)) {
    std::snprintf(r.error, sizeof r.error, "image too large: %llu x %llu pixels",
                  static_cast<unsigned long long>(width), static_cast<unsigned long long>(height));
    return false;
  }

  const int type = png_get_color_type(r.png, r.info);
  const int depth = png_get_bit_depth(r.png, r.info);
  const bool transparent = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
  if (depth == 16) png_set_strip_16(r.png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(r.png);
  if (transparent) png_set_tRNS_to_alpha(r.png);
  // Grey stays grey only while it is opaque; with alpha it is read as colour.
  const bool grey = (type & PNG_COLOR_MASK_COLOR) == 0;
  if (grey && ((type & PNG_COLOR_MASK_ALPHA) != 0 || transparent)) png_set_gray_to_rgb(r.png);
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);

  Shot& s = r.shot;
  s.width = static_cast<int>(png_get_image_width(r.png, r.info));
  s.height = static_cast<int>(png_get_image_height(r.png, r.info));
  switch (png_get_channels(r.png, r.info)) {
    case 1:
      s.layout = Layout::kGrey;
      break;
    case 3:
      s.layout = Layout::kRGB;
      break;
    case 4:
      s.layout = Layout::kRGBA;
      break;
    default:
      png_error(r.png, "unexpected PNG channel count");
  }
  s.stride = png_get_rowbytes(r.png, r.info);
  s.pixels = std::make_unique_for_overwrite<uint8_t[]>(s.stride * s.height);
  r.rows.resize(s.height);
  for (int y = 0; y < s.height; ++y) r.rows[y] = s.pixels.get() + s.stride * y;
  png_read_image(r.png, r.rows.data());
  png_read_end(r.png, nullptr);
  return true;
}

uint32_t bigEndian32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// libpng refuses a header with a zero width or height outright; such a screenshot is read as
// an image without pixels, which the thumbnails report as empty.
bool emptyHeader(std::string_view png) {
  if (png.size() < 24 || !png.starts_with(kSignature) || png.substr(12, 4) != "IHDR") return false;
  return bigEndian32(png.data() + 16) == 0 || bigEndian32(png.data() + 20) == 0;
}

}  // namespace

base::Result<Shot> decodeShot(std::string_view png) {
  if (emptyHeader(png)) return Shot{};
  PNGRead r;
  r.input = png;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, onError, onWarning);
  if (!r.png) return base::Fail("cannot start the PNG decoder");
  r.info = png_create_info_struct(r.png);
  if (!r.info) return base::Fail("cannot start the PNG decoder");
  try {
    if (!readPNG(r)) return base::Fail(std::string(r.error));
  } catch (const std::bad_alloc&) {
    return base::Fail("out of memory");
  }
  return std::move(r.shot);
}

void readRow(const Shot& shot, int y, std::span<uint8_t> out) {
  const uint8_t* in = shot.row(y);
  const int w = shot.width;
  uint8_t* o = out.data();
  switch (shot.layout) {
    case Layout::kGrey:
      for (int x = 0; x < w; ++x, o += 3) o[0] = o[1] = o[2] = in[x];
      break;
    case Layout::kRGB:
      std::memcpy(o, in, static_cast<size_t>(w) * 3);
      break;
    case Layout::kRGBA:
      for (int x = 0; x < w; ++x, in += 4, o += 3) {
        const unsigned a = in[3];
        if (a == 255) {
          o[0] = in[0], o[1] = in[1], o[2] = in[2];
          continue;
        }
        const unsigned white = 255 * (255 - a) + 127;
        o[0] = static_cast<uint8_t>((in[0] * a + white) / 255);
        o[1] = static_cast<uint8_t>((in[1] * a + white) / 255);
        o[2] = static_cast<uint8_t>((in[2] * a + white) / 255);
      }
      break;
  }
}

}  // namespace pelmora::thumb
