#pragma once

// Writing PNG fixtures for the thumbnail tests and benchmark, with libpng itself.

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

namespace detail {

inline void appendBig32(std::string& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(v >> (24 - 8 * k)));
}

inline void appendChunk(std::string& out, std::string_view type, std::string_view data) {
  appendBig32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.append(type);
  out.append(data);
  appendBig32(out, static_cast<uint32_t>(crc32(
                       0, reinterpret_cast<const Bytef*>(out.data() + start), out.size() - start)));
}

}  // namespace detail

// A complete 8-bit RGB PNG of width x height black pixels, made in a few milliseconds however
// large the picture: the zlib stream repeats one deflated block of zeros (each ends with a full
// flush, so each is the same), as a compressor at its best ratio would write them.
inline std::string blackPNG(uint32_t width, uint32_t height) {
  const uint64_t raw = uint64_t{height} * (1 + uint64_t{width} * 3);  // a filter byte a row
  constexpr size_t kBlock = 1 << 20;
  const std::vector<uint8_t> zeros(kBlock, 0);
  std::string stream = "\x78\xda";  // zlib, best compression
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  auto deflated = [&](size_t n, int flush) {
    std::string out(deflateBound(&z, n) + 64, '\0');
    z.next_in = const_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(n);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  const std::string block = deflated(kBlock, Z_FULL_FLUSH);
  for (uint64_t n = raw / kBlock; n > 0; --n) stream += block;
  stream += deflated(raw % kBlock, Z_FINISH);
  deflateEnd(&z);
  // Adler-32 of zeros: the first sum stays 1, the second counts the bytes.
  detail::appendBig32(stream, static_cast<uint32_t>((raw % 65521) << 16 | 1));

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  detail::appendBig32(ihdr, width);
  detail::appendBig32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, filters, no interlace
  detail::appendChunk(png, "IHDR", ihdr);
  detail::appendChunk(png, "IDAT", stream);
  detail::appendChunk(png, "IEND", "");
  return png;
}

}  // namespace pelmora::thumb::testpng
