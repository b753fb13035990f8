#pragma once

// Writing PNG fixtures for the thumbnail tests and benchmark, with libpng itself.

#include <png.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::thumb::testpng {

struct PNGSpec {
  int width = 0;
  int height = 0;
  int colorType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  // Rows as the PNG stores them: samples big-endian, sub-byte samples packed from the high
  // bits, each row starting on a byte.
  std::vector<uint8_t> data;
  std::vector<png_color> palette;
  std::vector<uint8_t> paletteAlpha;  // the palette's transparency chunk
  std::optional<png_color_16> trans;  // the transparent grey or colour of the others
  bool interlaced = false;
  int compression = 6;
};

inline size_t pngRowBytes(const PNGSpec& s) {
  int channels = 1;
  switch (s.colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      channels = 2;
      break;
    case PNG_COLOR_TYPE_RGB:
      channels = 3;
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      channels = 4;
      break;
    default:
      break;
  }
  return (static_cast<size_t>(s.width) * channels * s.bitDepth + 7) / 8;
}

namespace detail {

struct PNGWrite {
  const PNGSpec* spec = nullptr;
  std::string* out = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<png_bytep> rows;
  ~PNGWrite() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

inline void writeData(png_structp png, png_bytep data, size_t n) {
  static_cast<PNGWrite*>(png_get_io_ptr(png))->out->append(reinterpret_cast<char*>(data), n);
}

inline void flushData(png_structp) {}

// False when libpng refused (it jumps back here; nothing with a destructor is in this frame).
inline bool writePNGInto(PNGWrite& w) {
  if (setjmp(png_jmpbuf(w.png))) return false;
  const PNGSpec& s = *w.spec;
  png_set_write_fn(w.png, &w, writeData, flushData);
  png_set_compression_level(w.png, s.compression);
  png_set_IHDR(w.png, w.info, s.width, s.height, s.bitDepth, s.colorType,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty())
    png_set_PLTE(w.png, w.info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (!s.paletteAlpha.empty())
    png_set_tRNS(w.png, w.info, s.paletteAlpha.data(), static_cast<int>(s.paletteAlpha.size()),
                 nullptr);
  if (s.trans) png_set_tRNS(w.png, w.info, nullptr, 0, &*s.trans);
  png_write_info(w.png, w.info);
  png_write_image(w.png, w.rows.data());
  png_write_end(w.png, nullptr);
  return true;
}

}  // namespace detail

// The PNG file these settings describe; empty when libpng refuses them.
inline std::string writePNG(const PNGSpec& s) {
  std::string out;
  detail::PNGWrite w;
  w.spec = &s;
  w.out = &out;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!w.png) return {};
  w.info = png_create_info_struct(w.png);
  if (!w.info) return {};
  const size_t stride = pngRowBytes(s);
  if (s.data.size() != stride * s.height) return {};
  for (int y = 0; y < s.height; ++y)
    w.rows.push_back(const_cast<png_bytep>(s.data.data() + stride * y));
  if (!detail::writePNGInto(w)) return {};
  return out;
}

}  // namespace pelmora::thumb::testpng
