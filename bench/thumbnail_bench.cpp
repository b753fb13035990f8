// Cost of the spaces screen's thumbnails from a 1280 x 800 screenshot: the card (centre crop to
// 320 x 200, JPEG within 20000 bytes) and the view (the whole screen, JPEG within 500000
// bytes), each from the PNG bytes to the data address. BM_DecodePNG is a plain libpng decode
// of the same file to 8-bit RGBA (its simplified interface), the floor the thumbnails build on;
// BM_DecodeShot, BM_ResizeCard/View and BM_EncodeView split the thumbnails into their steps.
//
// The screenshot is made up: a wallpaper gradient, a window with a title bar, a side bar and
// lines of text-like strokes, saved as 8-bit RGBA at zlib's default level, as screenshot tools
// write. `--png FILE` measures that screenshot instead.

#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/thumb/encode.h"
#include "internal/thumb/resize.h"
#include "internal/thumb/shot.h"
#include "internal/thumb/test_png.h"
#include "internal/thumb/thumb.h"

namespace {

namespace thumb = pelmora::thumb;

constexpr int kW = 1280;
constexpr int kH = 800;

std::string screenshot() {
  thumb::testpng::PNGSpec s{.width = kW,
                            .height = kH,
                            .colorType = PNG_COLOR_TYPE_RGB_ALPHA,
                            .bitDepth = 8,
                            .compression = 6};
  s.data.resize(static_cast<size_t>(kW) * kH * 4);
  const auto put = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = s.data.data() + (static_cast<size_t>(y) * kW + x) * 4;
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  };
  // Wallpaper: a diagonal gradient with a little grain.
  std::mt19937 rng(1);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const int grain = static_cast<int>(rng() % 5);
      put(x, y, static_cast<uint8_t>(40 + x * 120 / kW + grain),
          static_cast<uint8_t>(60 + y * 100 / kH + grain),
          static_cast<uint8_t>(150 + (x + y) * 80 / (kW + kH)));
    }
  }
  // A window: title bar, grey side bar, white page with lines of word-like strokes.
  const int left = 120, top = 80, right = 1160, bottom = 740;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      if (y < top + 28)
        put(x, y, 232, 232, 232);
      else if (x < left + 220)
        put(x, y, 242, 242, 247);
      else
        put(x, y, 255, 255, 255);
    }
  }
  for (int y = top + 44; y + 18 < bottom; y += 22) {
    for (int x = left + 16; x < right - 60;) {
      const bool side = x < left + 220;
      const int word = 12 + static_cast<int>(rng() % 70);
      const auto shade = static_cast<uint8_t>(side ? 90 : rng() % 60);
      for (int dy = 4; dy < 16; ++dy) {
        for (int dx = 0; dx < word && x + dx < right - 40; ++dx) {
          if (rng() % 3 == 0) continue;  // glyph strokes, anti-aliased edges
          put(x + dx, y + dy, shade, shade, static_cast<uint8_t>(shade + (side ? 40 : 0)));
        }
      }
      x += word + 7;
      if (side && x > left + 200) x = left + 236;
    }
  }
  return thumb::testpng::writePNG(s);
}

std::string& png() {
  static std::string bytes;
  return bytes;
}

// A thumbnail made by `make` from the PNG bytes, counted with the size of what it made.
template <class Make>
void thumbnail(benchmark::State& state, Make make) {
  size_t size = 0;
  for (auto _ : state) {
    auto r = make(png());
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    size = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["address_bytes"] = static_cast<double>(size);
}

void BM_Card(benchmark::State& state) {
  thumbnail(state, [](std::string_view p) { return thumb::cardJPEG(p); });
}
BENCHMARK(BM_Card)->Unit(benchmark::kMillisecond);

void BM_View(benchmark::State& state) {
  thumbnail(state, [](std::string_view p) { return thumb::viewJPEG(p); });
}
BENCHMARK(BM_View)->Unit(benchmark::kMillisecond);

void BM_DecodePNG(benchmark::State& state) {
  std::vector<uint8_t> pixels;
  for (auto _ : state) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png().data(), png().size())) {
      state.SkipWithError(image.message);
      return;
    }
    image.format = PNG_FORMAT_RGBA;
    pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
      state.SkipWithError(image.message);
      return;
    }
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_DecodePNG)->Unit(benchmark::kMillisecond);

void BM_DecodeShot(benchmark::State& state) {
  for (auto _ : state) {
    auto shot = thumb::decodeShot(png());
    benchmark::DoNotOptimize(shot);
  }
}
BENCHMARK(BM_DecodeShot)->Unit(benchmark::kMillisecond);

// The screenshot decoded, for the steps after decoding; nullopt, with the benchmark skipped,
// when it does not decode to a picture.
std::optional<thumb::Shot> decoded(benchmark::State& state) {
  auto shot = thumb::decodeShot(png());
  if (!shot || shot->width == 0 || shot->height == 0) {
    state.SkipWithError("screenshot does not decode");
    return std::nullopt;
  }
  return *std::move(shot);
}

void BM_ResizeCard(benchmark::State& state) {
  auto shot = decoded(state);
  if (!shot) return;
  const thumb::Crop c = thumb::cardCrop(shot->width, shot->height);
  for (auto _ : state) {
    auto rgb = thumb::resizeRGB(*shot, thumb::kCardWidth, thumb::kCardHeight, c.x, c.y, c.w, c.h);
    benchmark::DoNotOptimize(rgb.pixels.data());
  }
}
BENCHMARK(BM_ResizeCard)->Unit(benchmark::kMillisecond);

void BM_ResizeView(benchmark::State& state) {
  auto shot = decoded(state);
  if (!shot) return;
  const thumb::Size size = thumb::viewSize(shot->width, shot->height);
  for (auto _ : state) {
    auto rgb = thumb::resizeRGB(*shot, size.width, size.height, 0, 0,
                                static_cast<float>(shot->width), static_cast<float>(shot->height));
    benchmark::DoNotOptimize(rgb.pixels.data());
  }
}
BENCHMARK(BM_ResizeView)->Unit(benchmark::kMillisecond);

void BM_EncodeView(benchmark::State& state) {
  auto shot = decoded(state);
  if (!shot) return;
  const thumb::Size size = thumb::viewSize(shot->width, shot->height);
  const auto rgb =
      thumb::resizeRGB(*shot, size.width, size.height, 0, 0, static_cast<float>(shot->width),
                       static_cast<float>(shot->height));
  for (auto _ : state) {
    auto jpeg = thumb::encodeJPEG(rgb, thumb::kQualities[0]);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_EncodeView)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // --png FILE (or --png=FILE): a real screenshot instead of the made-up one.
  std::string file;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--png" && i + 1 < argc) {
      file = argv[++i];
    } else if (arg.starts_with("--png=")) {
      file = arg.substr(6);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (file.empty()) {
    png() = screenshot();
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 2;
    }
    png().assign(std::istreambuf_iterator<char>(in), {});
  }
  std::fprintf(stderr, "screenshot: %zu bytes of PNG\n", png().size());

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
