// Cost of recording a 1280 x 800 window: each captured BGRA frame is converted to NV12 with
// libyuv and handed to the MP4 writer (x264, veryfast, zero latency), as the capture does.
// "CPU" is the whole process's processor time per frame, the encoder's threads included;
// extra_MB is how much the resident memory grew while recording.
//
// BM_CaptureWindow records a real window on the display in DISPLAY (Xvfb) the way `record`
// does: the X11 stream (Composite, XShm, XDamage) at 60 frames a second, the frames queue, the
// frame counter and the writer, while a drawer thread scrolls the window's content every
// sixtieth of a second. Its processor time per complete frame leaves out the drawer's (the
// browser's part); the X server's own work is in its process and not counted. Without a
// display it is skipped.

#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/latch.h"
#include "rec/frame_counter.h"
#include "rec/serial_queue.h"
#include "rec/writer.h"
#include "rec/x11_layer.h"
// Last: Xlib's macros (Status, Bool, None) must not reach the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace {

using pelmora::rec::Frame;
using pelmora::rec::Json;
using pelmora::rec::MediaTime;
using pelmora::rec::PicturePool;
using pelmora::rec::PlatformError;
using pelmora::rec::Writer;

constexpr int kW = 1280;
constexpr int kH = 800;

// A tall page of "text": lines of dark word blocks on white, with a coloured banner every
// screenful; frames scroll through it four rows at a time, as a browser window does.
class Page {
 public:
  Page() : rows_(kH * 4), pixels_(static_cast<size_t>(kW) * 4 * rows_, 0xff) {
    std::mt19937 rng(1);
    for (int y = 0; y + 24 <= rows_; y += 24) {
      int x = 40;
      while (x < kW - 80) {
        const int word = 20 + static_cast<int>(rng() % 90);
        const uint8_t shade = static_cast<uint8_t>(rng() % 80);
        for (int dy = 6; dy < 18; ++dy) {
          for (int dx = 0; dx < word && x + dx < kW - 40; ++dx) {
            if ((dx + dy) % 3 == 0) continue;  // strokes, not solid boxes
            uint8_t* p = at(x + dx, y + dy);
            p[0] = p[1] = p[2] = shade;
          }
        }
        x += word + 8;
      }
      if (y % kH == 0) {
        for (int dy = 0; dy < 60 && y + dy < rows_; ++dy) {
          for (int dx = 0; dx < kW; ++dx) {
            uint8_t* p = at(dx, y + dy);
            p[0] = 200;
            p[1] = static_cast<uint8_t>(dx * 255 / kW);
            p[2] = 60;
          }
        }
      }
    }
  }

  // The BGRA frame at scroll position i.
  const uint8_t* frame(int64_t i) const {
    const int64_t offset = (i * 4) % (rows_ - kH);
    return pixels_.data() + static_cast<size_t>(offset) * kW * 4;
  }

 private:
  uint8_t* at(int x, int y) { return pixels_.data() + (static_cast<size_t>(y) * kW + x) * 4; }
  int rows_;
  std::vector<uint8_t> pixels_;
};

int64_t residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return 0;
}

void convert(const uint8_t* bgra, pelmora::rec::Picture& p) {
  libyuv::ARGBToNV12(bgra, kW * 4, p.luma(), p.lumaStride(), p.chroma(), p.chromaStride(), kW, kH);
}

void BM_ConvertBGRAToNV12(benchmark::State& state) {
  static const Page page;
  auto pool = PicturePool::Make(kW, kH);
  auto picture = pool->Take();
  int64_t i = 0;
  for (auto _ : state) {
    convert(page.frame(i++), *picture);
    benchmark::DoNotOptimize(picture->luma());
  }
}
BENCHMARK(BM_ConvertBGRAToNV12)->Unit(benchmark::kMillisecond);

// Every frame is encoded: the loop waits for room instead of dropping, so the figures are the
// cost of a frame, not of a drop.
void BM_RecordFrame(benchmark::State& state) {
  static const Page page;
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("rec_bench_" + std::to_string(::getpid()) + ".mp4"))
                               .string();
  std::filesystem::remove(path);
  const int64_t before = residentKiB();
  auto made = Writer::Make(path, kW, kH, 60);
  if (!made) {
    state.SkipWithError(made.error().description.c_str());
    return;
  }
  std::unique_ptr<Writer> writer = std::move(*made);
  auto pool = PicturePool::Make(kW, kH);
  int64_t i = 0;
  int64_t peak = 0;
  for (auto _ : state) {
    auto picture = pool->Take();
    convert(page.frame(i), *picture);
    while (!writer->readyForMoreMediaData())
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    writer->append(Frame{std::move(picture), MediaTime(i, 60), MediaTime(1, 60)});
    ++i;
    if (i % 60 == 0) peak = std::max(peak, residentKiB());
  }
  peak = std::max(peak, residentKiB());
  pelmora::base::Latch done;
  std::optional<PlatformError> error;
  writer->finish(MediaTime::Invalid(), 0, [&](std::optional<PlatformError> err) {
    error = std::move(err);
    done.Close();
  });
  done.Wait();
  if (error) state.SkipWithError(error->description.c_str());
  state.counters["extra_MB"] = static_cast<double>(peak - before) / 1024.0;
  state.counters["dropped"] = static_cast<double>(writer->dropped());
  state.counters["file_KB_per_s"] = static_cast<double>(std::filesystem::file_size(path)) / 1024.0 /
                                    (static_cast<double>(i) / 60.0);
  std::filesystem::remove(path);
}
BENCHMARK(BM_RecordFrame)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(1200);

double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double processCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void BM_CaptureWindow(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no display: run it under scripts/with-xvfb");
    return;
  }
  static const Page page;
  ::Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    state.SkipWithError("cannot open the display");
    return;
  }
  const Window root = DefaultRootWindow(d);
  const Window win = XCreateSimpleWindow(d, root, 0, 0, kW, kH, 0, 0, 0xffffff);
  XMapRaised(d, win);
  XSync(d, False);

  // The drawer: the window's owner, scrolling its page every sixtieth of a second.
  std::atomic<bool> drawing{true};
  std::atomic<double> drawerMs{0};
  std::thread drawer([&] {
    ::Display* dd = XOpenDisplay(nullptr);
    Visual* visual = DefaultVisual(dd, DefaultScreen(dd));
    GC gc = XCreateGC(dd, win, 0, nullptr);
    const double start = threadCpuMs();
    auto next = std::chrono::steady_clock::now();
    for (int64_t i = 0; drawing; ++i) {
      XImage* im = XCreateImage(dd, visual, 24, ZPixmap, 0,
                                const_cast<char*>(reinterpret_cast<const char*>(page.frame(i))), kW,
                                kH, 32, kW * 4);
      XPutImage(dd, win, gc, im, 0, 0, 0, 0, kW, kH);
      im->data = nullptr;
      XDestroyImage(im);
      XSync(dd, False);
      next += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(next);
    }
    drawerMs = threadCpuMs() - start;
    XFreeGC(dd, gc);
    XCloseDisplay(dd);
  });

  const std::string path = (std::filesystem::temp_directory_path() /
                            ("rec_capture_bench_" + std::to_string(::getpid()) + ".mp4"))
                               .string();
  std::filesystem::remove(path);
  auto layer = pelmora::rec::makeX11Layer();
  pelmora::rec::StreamConfiguration config;
  config.width = kW;
  config.height = kH;
  config.minimumFrameInterval = MediaTime(1, 60);
  struct NoDelegate : pelmora::rec::StreamDelegate {
    void didStopWithError(const PlatformError&) override {}
  };
  auto stream =
      layer->makeStream(pelmora::rec::ShareableWindow{.windowID = static_cast<uint32_t>(win)},
                        config, std::make_shared<NoDelegate>());
  auto counter = std::make_shared<pelmora::rec::FrameCounter>();
  auto frames = std::make_shared<pelmora::rec::SerialQueue>("pelmora-rec.frames");
  auto writer = Writer::Make(path, kW, kH, 60);
  if (!stream || !writer) {
    drawing = false;
    drawer.join();
    state.SkipWithError("cannot set up the capture");
    return;
  }
  // Argument 0: capture and conversion alone; 1: with the writer, as `record` runs.
  const bool encode = state.range(0) == 1;
  if (encode) counter->writer = std::shared_ptr<Writer>(std::move(*writer));
  (void)(*stream)->addStreamOutput(counter, frames);

  const double seconds = 10;
  const int64_t before = residentKiB();
  const double cpuBefore = processCpuMs();
  for (auto _ : state) {
    (void)(*stream)->startCapture();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    (void)(*stream)->stopCapture();
  }
  const int64_t peak = residentKiB();
  drawing = false;
  drawer.join();
  const double cpu = processCpuMs() - cpuBefore - drawerMs;

  if (encode) {
    pelmora::base::Latch done;
    frames->post([&] {
      counter->writer->finish(pelmora::rec::hostTimeNow(), 1,
                              [&](std::optional<PlatformError>) { done.Close(); });
    });
    done.Wait();
  }
  Json::Object o;
  frames->sync([&] { o = counter->stats(); });
  const double complete = static_cast<double>(o.at("complete").integer());
  state.counters["complete_fps"] = complete / seconds;
  state.counters["cpu_ms_per_frame"] = complete > 0 ? cpu / complete : 0;
  state.counters["core_pct"] = cpu / (seconds * 10);
  state.counters["idle"] = static_cast<double>(o.at("idle").integer());
  if (encode) state.counters["writer_dropped"] = static_cast<double>(o.at("dropped").integer());
  state.counters["missed_of_600"] = 60 * seconds - complete;
  state.counters["extra_MB"] = static_cast<double>(peak - before) / 1024.0;
  std::filesystem::remove(path);
  XDestroyWindow(d, win);
  XCloseDisplay(d);
}
BENCHMARK(BM_CaptureWindow)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
