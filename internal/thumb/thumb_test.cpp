#include "internal/thumb/thumb.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base64.h"
#include "internal/thumb/encode.h"
#include "internal/thumb/resize.h"
#include "internal/thumb/shot.h"
#include "internal/thumb/test_alloc.h"
#include "internal/thumb/test_png.h"

namespace pelmora::thumb {
namespace {

using testpng::PNGSpec;
using testpng::writePNG;

constexpr std::string_view kPrefix = "data:image/jpeg;base64,";

struct RGB {
  uint8_t r, g, b;
  bool operator==(const RGB&) const = default;
};

void PrintTo(const RGB& c, std::ostream* os) {
  *os << "(" << int{c.r} << "," << int{c.g} << "," << int{c.b} << ")";
}

std::vector<RGB> readAll(const Shot& shot) {
  std::vector<uint8_t> row(static_cast<size_t>(shot.width) * 3);
  std::vector<RGB> out;
  for (int y = 0; y < shot.height; ++y) {
    readRow(shot, y, row);
    for (int x = 0; x < shot.width; ++x)
      out.push_back({row[x * 3], row[x * 3 + 1], row[x * 3 + 2]});
  }
  return out;
}

std::vector<RGB> pixelsOf(const RGBImage& img) {
  std::vector<RGB> out;
  for (size_t k = 0; k + 2 < img.pixels.size(); k += 3)
    out.push_back({img.pixels[k], img.pixels[k + 1], img.pixels[k + 2]});
  return out;
}

// An 8-bit RGB screen whose pixels come from fn(x, y).
PNGSpec rgbSpec(int w, int h, const std::function<RGB(int, int)>& fn) {
  PNGSpec s{
      .width = w, .height = h, .colorType = PNG_COLOR_TYPE_RGB, .bitDepth = 8, .compression = 1};
  s.data.reserve(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const RGB c = fn(x, y);
      s.data.insert(s.data.end(), {c.r, c.g, c.b});
    }
  }
  return s;
}

// The same screen as an undecoded Shot, for the large resampling cases.
Shot rgbShot(int w, int h, const std::function<RGB(int, int)>& fn) {
  Shot s{.width = w, .height = h, .layout = Layout::kRGB, .stride = static_cast<size_t>(w) * 3};
  s.pixels = std::make_unique<uint8_t[]>(s.stride * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const RGB c = fn(x, y);
      uint8_t* p = s.pixels.get() + s.stride * y + x * 3;
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
  }
  return s;
}

RGB noise(std::mt19937& rng) {
  return {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
}

// A decoded thumbnail: the JPEG's bytes, size, subsampling and pixels.
struct JPEG {
  std::string bytes;
  int width = 0;
  int height = 0;
  int subsamp = -1;
  std::vector<RGB> pixels;
};

JPEG readJPEG(std::string_view address) {
  JPEG j;
  EXPECT_TRUE(address.starts_with(kPrefix)) << address.substr(0, 40);
  if (!address.starts_with(kPrefix)) return j;
  auto bytes = base::base64::DecodeStd(address.substr(kPrefix.size()));
  EXPECT_TRUE(bytes.has_value()) << base::ErrorText(bytes);
  if (!bytes) return j;
  j.bytes = *bytes;
  tjhandle h = tjInitDecompress();
  const auto* data = reinterpret_cast<const unsigned char*>(j.bytes.data());
  int colorspace = 0;
  EXPECT_EQ(
      tjDecompressHeader3(h, data, j.bytes.size(), &j.width, &j.height, &j.subsamp, &colorspace), 0)
      << tjGetErrorStr2(h);
  std::vector<uint8_t> rgb(static_cast<size_t>(j.width) * j.height * 3);
  EXPECT_EQ(tjDecompress2(h, data, j.bytes.size(), rgb.data(), j.width, 0, j.height, TJPF_RGB, 0),
            0)
      << tjGetErrorStr2(h);
  tjDestroy(h);
  for (size_t k = 0; k < rgb.size(); k += 3) j.pixels.push_back({rgb[k], rgb[k + 1], rgb[k + 2]});
  return j;
}

// Baseline sequential JPEG: a start-of-frame 0 marker and no progressive one (0xFF is always
// stuffed in entropy-coded data, so these pairs are markers).
bool baseline(std::string_view jpeg) {
  return jpeg.find("\xFF\xC0") != std::string_view::npos &&
         jpeg.find("\xFF\xC2") == std::string_view::npos;
}

// A PNG with its IHDR width and height replaced (the chunk's CRC recomputed).
std::string withHeaderSize(std::string png, uint32_t w, uint32_t h) {
  for (int k = 0; k < 4; ++k) {
    png[16 + k] = static_cast<char>(w >> (24 - 8 * k));
    png[20 + k] = static_cast<char>(h >> (24 - 8 * k));
  }
  const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  for (int k = 0; k < 4; ++k) png[29 + k] = static_cast<char>(crc >> (24 - 8 * k));
  return png;
}

// ---------------------------------------------------------------------------------------------
// Decoding and compositing over white.

struct DecodeCase {
  std::string name;
  PNGSpec spec;
  std::vector<RGB> want;
};

constexpr RGB kWhite{255, 255, 255};

std::vector<DecodeCase> decodeCases() {
  const auto grey = [](int depth, std::vector<uint8_t> data, int w,
                       std::optional<png_color_16> trans = std::nullopt) {
    return PNGSpec{.width = w,
                   .height = 1,
                   .colorType = PNG_COLOR_TYPE_GRAY,
                   .bitDepth = depth,
                   .data = std::move(data),
                   .trans = trans};
  };
  const std::vector<png_color> palette{{255, 0, 0}, {0, 0, 255}, {10, 20, 30}};
  std::vector<DecodeCase> cases{
      {"grey8", grey(8, {0, 77, 255}, 3), {{0, 0, 0}, {77, 77, 77}, kWhite}},
      {"grey1", grey(1, {0b10100000}, 3), {kWhite, {0, 0, 0}, kWhite}},
      {"grey2", grey(2, {0b00011011}, 4), {{0, 0, 0}, {85, 85, 85}, {170, 170, 170}, kWhite}},
      {"grey16", grey(16, {0xAB, 0xCD, 0x00, 0xFF}, 2), {{0xAB, 0xAB, 0xAB}, {0, 0, 0}}},
      {"grey8 transparent value",
       grey(8, {50, 60}, 2, png_color_16{.gray = 50}),
       {kWhite, {60, 60, 60}}},
      {"grey+alpha 8",
       {.width = 3,
        .height = 1,
        .colorType = PNG_COLOR_TYPE_GRAY_ALPHA,
        .bitDepth = 8,
        .data = {100, 255, 100, 0, 100, 128}},
       {{100, 100, 100}, kWhite, {177, 177, 177}}},
      {"grey+alpha 16",
       {.width = 1,
        .height = 1,
        .colorType = PNG_COLOR_TYPE_GRAY_ALPHA,
        .bitDepth = 16,
        .data = {0x64, 0xFF, 0x80, 0x00}},
       {{177, 177, 177}}},
      {"rgb8",
       {.width = 2,
        .height = 1,
        .colorType = PNG_COLOR_TYPE_RGB,
        .bitDepth = 8,
        .data = {1, 2, 3, 250, 251, 252}},
       {{1, 2, 3}, {250, 251, 252}}},
      {"rgb16",
       {.width = 1,
        .height = 1,
        .colorType = PNG_COLOR_TYPE_RGB,
        .bitDepth = 16,
        .data = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}},
       {{0x12, 0x56, 0x9A}}},
      {"rgb8 transparent colour",
       {.width = 2,
        .height = 1,
        .colorType = PNG_COLOR_TYPE_RGB,
        .bitDepth = 8,
        .data = {10, 20, 30, 10, 20, 31},
        .trans = png_color_16{.red = 10, .green = 20, .blue = 30}},
       {kWhite, {10, 20, 31}}},
      {"rgba8",
       {.width = 4,
        .height = 1,
        .colorType = PNG_COLOR_TYPE_RGB_ALPHA,
        .bitDepth = 8,
        .data = {10, 20, 30, 0, 200, 100, 0, 128, 1, 2, 3, 255, 200, 100, 0, 1}},
       {kWhite, {227, 177, 127}, {1, 2, 3}, {255, 254, 254}}},
      {"rgba16",
       {.width = 1,
        .height = 1,
        .colorType = PNG_COLOR_TYPE_RGB_ALPHA,
        .bitDepth = 16,
        .data = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x80, 0xFF}},
       {{136, 170, 204}}},
      {"palette8 with alpha",
       {.width = 3,
        .height = 1,
        .colorType = PNG_COLOR_TYPE_PALETTE,
        .bitDepth = 8,
        .data = {0, 1, 2},
        .palette = palette,
        .paletteAlpha = {255, 0, 128}},
       {{255, 0, 0}, kWhite, {132, 137, 142}}},
      {"palette2",
       {.width = 4,
        .height = 1,
        .colorType = PNG_COLOR_TYPE_PALETTE,
        .bitDepth = 2,
        .data = {0b00011000},
        .palette = palette},
       {{255, 0, 0}, {0, 0, 255}, {10, 20, 30}, {255, 0, 0}}},
  };

  // Interlaced (Adam7): every pass lands where it belongs.
  std::mt19937 rng(7);
  DecodeCase interlaced{"rgb8 interlaced", rgbSpec(9, 9, [&](int, int) { return noise(rng); }), {}};
  interlaced.spec.interlaced = true;
  for (size_t k = 0; k < interlaced.spec.data.size(); k += 3) {
    const auto& d = interlaced.spec.data;
    interlaced.want.push_back({d[k], d[k + 1], d[k + 2]});
  }
  cases.push_back(std::move(interlaced));
  return cases;
}

TEST(DecodeShotTest, EveryColourTypeAndDepthReadsAsColourOverWhite) {
  for (const DecodeCase& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    const std::string png = writePNG(c.spec);
    ASSERT_FALSE(png.empty());
    auto shot = decodeShot(png);
    ASSERT_TRUE(shot.has_value()) << base::ErrorText(shot);
    EXPECT_EQ(shot->width, c.spec.width);
    EXPECT_EQ(shot->height, c.spec.height);
    EXPECT_EQ(readAll(*shot), c.want);
  }
}

TEST(DecodeShotTest, DamagedPNGFailsWithTheDecodersText) {
  std::mt19937 rng(3);
  const std::string good = writePNG(rgbSpec(64, 40, [&](int, int) { return noise(rng); }));
  ASSERT_GT(good.size(), 200u);
  const size_t idat = good.find("IDAT");
  ASSERT_NE(idat, std::string::npos);

  std::string flipped = good;  // a bit of the compressed data, CRC left stale
  flipped[idat + 40] ^= 0x10;
  std::string recoded = flipped;  // the same, CRC made to match: the inflater must notice
  const uint32_t len = static_cast<uint32_t>(static_cast<unsigned char>(good[idat - 4]) << 24 |
                                             static_cast<unsigned char>(good[idat - 3]) << 16 |
                                             static_cast<unsigned char>(good[idat - 2]) << 8 |
                                             static_cast<unsigned char>(good[idat - 1]));
  const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(recoded.data() + idat), len + 4);
  for (int k = 0; k < 4; ++k) recoded[idat + 4 + len + k] = static_cast<char>(crc >> (24 - 8 * k));

  const struct {
    std::string name;
    std::string png;
  } cases[] = {
      {"no bytes", ""},
      {"not a PNG", "GIF89a but not really a picture at all"},
      {"signature only", good.substr(0, 8)},
      {"cut in the image data", good.substr(0, good.size() / 2)},
      {"cut before the end chunk", good.substr(0, good.size() - 12)},
      {"data CRC mismatch", flipped},
      {"damaged compressed data", recoded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shot = decodeShot(c.png);
    ASSERT_FALSE(shot.has_value());
    const std::string text = shot.error().Text();
    EXPECT_FALSE(text.empty());
    // The thumbnails answer the decoder's text as it is.
    EXPECT_EQ(base::ErrorText(cardJPEG(c.png)), text);
    EXPECT_EQ(base::ErrorText(viewJPEG(c.png)), text);
  }
}

TEST(DecodeShotTest, ImageWithoutPixelsIsEmpty) {
  const std::string one = writePNG(rgbSpec(1, 1, [](int, int) { return RGB{1, 2, 3}; }));
  ASSERT_FALSE(one.empty());
  for (auto [w, h] : {std::pair{0u, 1u}, {1u, 0u}, {0u, 0u}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const std::string png = withHeaderSize(one, w, h);
    auto shot = decodeShot(png);
    ASSERT_TRUE(shot.has_value()) << base::ErrorText(shot);
    EXPECT_TRUE(shot->width == 0 || shot->height == 0);
    EXPECT_EQ(base::ErrorText(cardJPEG(png)), "empty image");
    EXPECT_EQ(base::ErrorText(viewJPEG(png)), "empty image");
  }
}

TEST(DecodeShotTest, MadeUpBlackPNGDecodes) {
  // 1000 x 1000: three deflated blocks of zeros and a last short one.
  const std::string png = testpng::blackPNG(1000, 1000);
  auto shot = decodeShot(png);
  ASSERT_TRUE(shot.has_value()) << base::ErrorText(shot);
  ASSERT_EQ(shot->width, 1000);
  ASSERT_EQ(shot->height, 1000);
  EXPECT_EQ(shot->layout, Layout::kRGB);
  const std::vector<RGB> pixels = readAll(*shot);
  EXPECT_EQ(std::count(pixels.begin(), pixels.end(), RGB{0, 0, 0}), 1000 * 1000);
}

TEST(DecodeShotTest, PictureLargerThanAnyScreenIsRefusedBeforeItsPixels) {
  // 16000 x 16000 black pixels: 750 KB of PNG, 768 MB of pixels.
  const std::string huge = testpng::blackPNG(16000, 16000);
  ASSERT_LT(huge.size(), 1u << 20);
  const std::string one = writePNG(rgbSpec(1, 1, [](int, int) { return RGB{1, 2, 3}; }));
  const struct {
    std::string name;
    std::string png;
    std::string refusal;  // empty: the area passes
  } cases[] = {
      {"16000 x 16000", huge, "image too large: 16000 x 16000 pixels"},
      {"one pixel beyond the bound", withHeaderSize(one, 8193, 8192),
       "image too large: 8193 x 8192 pixels"},
      {"the widest side libpng takes", withHeaderSize(one, 1000000, 100),
       "image too large: 1000000 x 100 pixels"},
      // Only the header is right: libpng fails on the missing pixels after the area passed.
      {"exactly the bound", withHeaderSize(one, 8192, 8192), ""},
      {"five 4K displays in a row", withHeaderSize(one, 19200, 2160), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testalloc::Watch watch;
    auto shot = decodeShot(c.png);
    ASSERT_FALSE(shot.has_value());
    const std::string text = shot.error().Text();
    if (c.refusal.empty()) {
      EXPECT_FALSE(text.starts_with("image too large")) << text;
      continue;
    }
    EXPECT_EQ(text, c.refusal);
    EXPECT_LT(watch.largest(), size_t{1} << 20);
    EXPECT_EQ(base::ErrorText(cardJPEG(c.png)), text);
    EXPECT_EQ(base::ErrorText(viewJPEG(c.png)), text);
  }
}

// ---------------------------------------------------------------------------------------------
// Taps, crops and sizes.

std::vector<Tap> tapsAt(const AxisTaps& t, int pos) {
  auto s = t.at(pos);
  return {s.begin(), s.end()};
}

void expectTaps(const std::vector<Tap>& got, const std::vector<Tap>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].i, want[k].i) << "tap " << k;
    EXPECT_NEAR(got[k].w, want[k].w, 1e-5) << "tap " << k;
  }
}

TEST(AxisTapsTest, ShrinkingAveragesTheCoveredArea) {
  // Whole pixels: 2880 -> 320 takes nine pixels of weight 1/9 each.
  const AxisTaps nine = axisTaps(320, 2880, 0, 2880);
  ASSERT_EQ(nine.size(), 320);
  for (int pos : {0, 1, 160, 319}) {
    std::vector<Tap> want;
    for (int j = 0; j < 9; ++j) want.push_back({pos * 9 + j, 1.0f / 9});
    expectTaps(tapsAt(nine, pos), want);
  }

  // Fractional: the centre 2304 of 3440 columns to 320 is 7.2 pixels from 568 on.
  const AxisTaps frac = axisTaps(320, 3440, 568, 2304);
  const float c = 7.2f;
  expectTaps(tapsAt(frac, 0), {{568, 1 / c},
                               {569, 1 / c},
                               {570, 1 / c},
                               {571, 1 / c},
                               {572, 1 / c},
                               {573, 1 / c},
                               {574, 1 / c},
                               {575, 0.2f / c}});
  expectTaps(tapsAt(frac, 1), {{575, 0.8f / c},
                               {576, 1 / c},
                               {577, 1 / c},
                               {578, 1 / c},
                               {579, 1 / c},
                               {580, 1 / c},
                               {581, 1 / c},
                               {582, 0.4f / c}});

  // Each position's weights add up to one (to single precision, whose steps near 3000 are
  // 1/4096); together they cover exactly the source span.
  const struct {
    int n, srcLen;
    float a, s;
  } spans[] = {{320, 2880, 0, 2880},  {200, 1800, 0, 1800}, {320, 3440, 568, 2304},
               {200, 1440, 0, 1440},  {320, 1024, 0, 1024}, {200, 1280, 320, 640},
               {1280, 3024, 0, 3024}, {831, 1964, 0, 1964}};
  for (const auto& sp : spans) {
    SCOPED_TRACE(testing::Message() << sp.n << " of " << sp.s << " from " << sp.a);
    const AxisTaps t = axisTaps(sp.n, sp.srcLen, sp.a, sp.s);
    ASSERT_EQ(t.size(), sp.n);
    int last = static_cast<int>(sp.a) - 1;
    for (int pos = 0; pos < sp.n; ++pos) {
      float sum = 0;
      for (const Tap& tap : t.at(pos)) {
        sum += tap.w;
        EXPECT_TRUE(tap.i == last || tap.i == last + 1) << "position " << pos;
        last = tap.i;
      }
      EXPECT_NEAR(sum, 1.0f, 2e-4) << "position " << pos;
    }
    EXPECT_EQ(t.at(0).front().i, static_cast<int>(sp.a));
    EXPECT_EQ(last, static_cast<int>(sp.a + sp.s) - 1);
  }
}

TEST(AxisTapsTest, EnlargingOrSameSizeTakesTheNearestPixel) {
  const struct {
    std::string name;
    int n, srcLen;
    float a, s;
    std::vector<int> want;
  } cases[] = {
      {"same size", 5, 5, 0, 5, {0, 1, 2, 3, 4}},
      {"twice as large", 4, 2, 0, 2, {0, 0, 1, 1}},
      {"fractional start", 3, 4, 0.5f, 1.5f, {0, 1, 1}},
      {"past the end is clamped", 2, 3, 2.5f, 1, {2, 2}},
      {"before the start is clamped", 2, 3, -1, 1, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AxisTaps t = axisTaps(c.n, c.srcLen, c.a, c.s);
    ASSERT_EQ(t.size(), c.n);
    for (int pos = 0; pos < c.n; ++pos) expectTaps(tapsAt(t, pos), {{c.want[pos], 1}});
  }
  // A shrinking span past the end keeps its weights on the last pixel.
  expectTaps(tapsAt(axisTaps(1, 2, 1, 2), 0), {{1, 0.5f}, {1, 0.5f}});
}

TEST(CardCropTest, WidestCentred16By10Area) {
  const struct {
    int w, h;
    Crop want;
  } cases[] = {
      {2880, 1800, {0, 0, 2880, 1800}},              // exactly 16:10: the whole screen
      {3440, 1440, {568, 0, 2304, 1440}},            // wider: the centre
      {1024, 1280, {0, 320, 1024, 640}},             // taller: the middle
      {1920, 1080, {96, 0, 1728, 1080}},             // 16:9
      {1001, 1000, {0, 187.1875f, 1001, 625.625f}},  // stays fractional
      {1, 1, {0, 0.1875f, 1, 0.625f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const Crop got = cardCrop(c.w, c.h);
    EXPECT_FLOAT_EQ(got.x, c.want.x);
    EXPECT_FLOAT_EQ(got.y, c.want.y);
    EXPECT_FLOAT_EQ(got.w, c.want.w);
    EXPECT_FLOAT_EQ(got.h, c.want.h);
  }
}

TEST(ViewSizeTest, LongerSideAtMost1280) {
  const struct {
    int w, h, wantW, wantH;
  } cases[] = {
      {3024, 1964, 1280, 831},  {1964, 3024, 831, 1280}, {1280, 800, 1280, 800},
      {800, 1280, 800, 1280},   {640, 480, 640, 480},    {2560, 1600, 1280, 800},
      {2560, 3, 1280, 2},  // 1.5 rounds up
      {2560, 1, 1280, 1},  // 0.5 rounds up
      {5000, 1, 1280, 1},  // at least one
      {1281, 1281, 1280, 1280},
  };
  for (const auto& c : cases) {
    const Size got = viewSize(c.w, c.h);
    EXPECT_EQ(got.width, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(got.height, c.wantH) << c.w << "x" << c.h;
  }
}

// ---------------------------------------------------------------------------------------------
// Resampling.

TEST(ResizeRGBTest, SameSizeCopiesEverySourcePixel) {
  std::mt19937 rng(11);
  const Shot shot = rgbShot(1280, 800, [&](int, int) { return noise(rng); });
  const RGBImage out = resizeRGB(shot, 1280, 800, 0, 0, 1280, 800);
  ASSERT_EQ(out.width, 1280);
  ASSERT_EQ(out.height, 800);
  EXPECT_EQ(pixelsOf(out), readAll(shot));
}

TEST(ResizeRGBTest, AveragesAreRoundedHalfUp) {
  // Columns 0, 90, 180 to two: 2/3 and 1/3 of the middle pixel each side.
  const Shot row = rgbShot(3, 1, [](int x, int) {
    const auto v = static_cast<uint8_t>(x * 90);
    return RGB{v, v, v};
  });
  EXPECT_EQ(pixelsOf(resizeRGB(row, 2, 1, 0, 0, 3, 1)),
            (std::vector<RGB>{{30, 30, 30}, {150, 150, 150}}));

  // 2x2 blocks: averages of 25.25 (red) and 0.5 (green; the half goes up) and 254.75 (blue).
  const uint8_t red[4] = {10, 20, 30, 41};
  const uint8_t green[4] = {0, 0, 0, 2};
  const uint8_t blue[4] = {255, 255, 255, 254};
  const Shot blocks = rgbShot(4, 4, [&](int x, int y) {
    const int k = (y % 2) * 2 + x % 2;
    return RGB{red[k], green[k], blue[k]};
  });
  const RGBImage out = resizeRGB(blocks, 2, 2, 0, 0, 4, 4);
  EXPECT_EQ(pixelsOf(out), std::vector<RGB>(4, RGB{25, 1, 255}));
}

TEST(ResizeRGBTest, CardCropKeepsOnlyTheCentre) {
  const RGB outside{255, 0, 0}, inside{0, 200, 0};
  const struct {
    int w, h;
    std::function<bool(int, int)> in;
  } cases[] = {
      {3440, 1440, [](int x, int) { return x >= 568 && x < 568 + 2304; }},
      {1024, 1280, [](int, int y) { return y >= 320 && y < 320 + 640; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const Shot shot =
        rgbShot(c.w, c.h, [&](int x, int y) { return c.in(x, y) ? inside : outside; });
    const Crop crop = cardCrop(c.w, c.h);
    const RGBImage out = resizeRGB(shot, kCardWidth, kCardHeight, crop.x, crop.y, crop.w, crop.h);
    EXPECT_EQ(pixelsOf(out), std::vector<RGB>(kCardWidth * kCardHeight, inside));
  }

  // A 16:10 screen gives the whole of it: each 9x9 block becomes one card pixel.
  const Shot whole = rgbShot(2880, 1800, [](int x, int y) {
    return RGB{static_cast<uint8_t>(x / 9), static_cast<uint8_t>(y / 9),
               static_cast<uint8_t>((x / 9 + y / 9) % 7 * 30)};
  });
  const Crop crop = cardCrop(2880, 1800);
  const std::vector<RGB> got =
      pixelsOf(resizeRGB(whole, kCardWidth, kCardHeight, crop.x, crop.y, crop.w, crop.h));
  ASSERT_EQ(got.size(), size_t{kCardWidth} * kCardHeight);
  for (int y = 0; y < kCardHeight; ++y) {
    for (int x = 0; x < kCardWidth; ++x) {
      const RGB want{static_cast<uint8_t>(x), static_cast<uint8_t>(y),
                     static_cast<uint8_t>((x + y) % 7 * 30)};
      ASSERT_EQ(got[y * kCardWidth + x], want) << x << "," << y;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Encoding.

RGBImage noisePicture(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  RGBImage img{.width = w, .height = h};
  for (int k = 0; k < w * h * 3; ++k) img.pixels.push_back(static_cast<uint8_t>(rng()));
  return img;
}

std::string address(const std::string& jpeg) {
  return std::string(kPrefix) + base::base64::EncodeStd(jpeg);
}

TEST(EncodeShotTest, FirstQualityWithinTheLimit) {
  const RGBImage img = noisePicture(160, 100, 5);
  auto q60 = encodeJPEG(img, 60);
  auto q45 = encodeJPEG(img, 45);
  ASSERT_TRUE(q60 && q45);
  ASSERT_GT(q60->size(), q45->size());
  EXPECT_TRUE(baseline(*q60));
  EXPECT_TRUE(baseline(*q45));

  const struct {
    std::string name;
    size_t limit;
    std::string want;  // empty: too big
  } cases[] = {
      {"quality 60 fits", q60->size(), address(*q60)},
      {"quality 60 over, 45 within", (q60->size() + q45->size()) / 2, address(*q45)},
      {"quality 45 exactly at the limit", q45->size(), address(*q45)},
      {"both over", q45->size() - 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = encodeShot(img, c.limit);
    if (c.want.empty()) {
      EXPECT_EQ(base::ErrorText(got), "shot too big");
    } else {
      ASSERT_TRUE(got.has_value()) << base::ErrorText(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The thumbnails end to end.

TEST(ThumbnailTest, SizesAndForm) {
  const auto gradient = [](int w, int h) {
    return rgbSpec(w, h, [w, h](int x, int y) {
      return RGB{static_cast<uint8_t>(x * 255 / w), static_cast<uint8_t>(y * 255 / h), 128};
    });
  };
  const struct {
    std::string name;
    int w, h;
    bool card;
    int wantW, wantH;
  } cases[] = {
      {"card 16:10", 2880, 1800, true, 320, 200},   {"card wide", 3440, 1440, true, 320, 200},
      {"card tall", 1024, 1280, true, 320, 200},    {"card of one pixel", 1, 1, true, 320, 200},
      {"view large", 3024, 1964, false, 1280, 831}, {"view kept", 1280, 800, false, 1280, 800},
      {"view tall", 1964, 3024, false, 831, 1280},  {"view small", 7, 5, false, 7, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string png = writePNG(gradient(c.w, c.h));
    ASSERT_FALSE(png.empty());
    auto got = c.card ? cardJPEG(png) : viewJPEG(png);
    ASSERT_TRUE(got.has_value()) << base::ErrorText(got);
    const JPEG j = readJPEG(*got);
    EXPECT_EQ(j.width, c.wantW);
    EXPECT_EQ(j.height, c.wantH);
    EXPECT_EQ(j.subsamp, TJSAMP_420);
    EXPECT_TRUE(baseline(j.bytes));
    EXPECT_LE(j.bytes.size(), c.card ? kCardLimit : kViewLimit);
  }
}

TEST(ThumbnailTest, CardIsTheCropAtQuality60WhenItFits) {
  const auto spec = rgbSpec(3440, 1440, [](int x, int y) {
    return RGB{static_cast<uint8_t>(x / 16), static_cast<uint8_t>(y / 8), 40};
  });
  const std::string png = writePNG(spec);
  auto shot = decodeShot(png);
  ASSERT_TRUE(shot.has_value());
  const Crop crop = cardCrop(3440, 1440);
  auto want = encodeJPEG(resizeRGB(*shot, 320, 200, crop.x, crop.y, crop.w, crop.h), 60);
  ASSERT_TRUE(want.has_value());
  auto got = cardJPEG(png);
  ASSERT_TRUE(got.has_value()) << base::ErrorText(got);
  EXPECT_EQ(*got, address(*want));
}

TEST(ThumbnailTest, TransparentScreenIsWhite) {
  // Fully transparent but for a half-transparent band whose colour is composited.
  PNGSpec s{.width = 1280,
            .height = 800,
            .colorType = PNG_COLOR_TYPE_RGB_ALPHA,
            .bitDepth = 8,
            .compression = 1};
  for (int y = 0; y < 800; ++y) {
    for (int x = 0; x < 1280; ++x) {
      const bool band = y >= 400 && y < 480;
      s.data.insert(s.data.end(), {0, 0, 0, static_cast<uint8_t>(band ? 128 : 0)});
    }
  }
  auto got = viewJPEG(writePNG(s));
  ASSERT_TRUE(got.has_value()) << base::ErrorText(got);
  const JPEG j = readJPEG(*got);
  ASSERT_EQ(j.pixels.size(), size_t{1280} * 800);
  // Black at alpha 128 over white: (0 * 128 + 255 * 127 + 127) / 255 = 127.
  const auto near = [](RGB c, int v) {
    return std::abs(c.r - v) <= 2 && std::abs(c.g - v) <= 2 && std::abs(c.b - v) <= 2;
  };
  for (int y : {0, 200, 399 - 8, 440, 480 + 8, 799}) {
    for (int x : {0, 640, 1279}) {
      EXPECT_TRUE(near(j.pixels[y * 1280 + x], y >= 400 && y < 480 ? 127 : 255))
          << x << "," << y << " " << testing::PrintToString(j.pixels[y * 1280 + x]);
    }
  }
}

TEST(ThumbnailTest, CardOverTheLimitAtBothQualitiesIsTooBig) {
  // Noise does not compress: a 320 x 200 screen of it is its own card, over 20000 bytes even
  // at quality 45.
  std::mt19937 rng(9);
  const std::string png = writePNG(rgbSpec(320, 200, [&](int, int) { return noise(rng); }));
  auto shot = decodeShot(png);
  ASSERT_TRUE(shot.has_value());
  auto q45 = encodeJPEG(resizeRGB(*shot, 320, 200, 0, 0, 320, 200), 45);
  ASSERT_TRUE(q45.has_value());
  ASSERT_GT(q45->size(), kCardLimit);
  EXPECT_EQ(base::ErrorText(cardJPEG(png)), "shot too big");
  // The view's limit is larger.
  EXPECT_TRUE(viewJPEG(png).has_value());
}

}  // namespace
}  // namespace pelmora::thumb
