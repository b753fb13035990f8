// Cost of recording a 1280 x 800 window, stage by stage. "CPU" is processor time, all threads
// included; extra_MB is how much the resident memory grew while recording. The machine's load
// (load_1m, from /proc/loadavg when the case starts) is reported beside every figure: on a
// shared machine processor time per frame grows with it.
//
// BM_ConvertBGRAToNV12: the colour conversion of one captured frame (libyuv).
// BM_RecordFrame: conversion, then the MP4 writer (encoder and muxer), every frame encoded;
// argument 0 a scrolled page of text, 1 the picture of the animated fixture window (a colour
// over the whole window that changes every frame, and a moving box).
// BM_CaptureWindow: a real window on the display in DISPLAY (Xvfb) recorded in this process the
// way `record` does it: the X11 stream (Composite, XShm, XDamage) at 60 frames a second, the
// frames queue, the frame counter and (argument 1) the writer, while a drawer thread scrolls
// the window's content every sixtieth of a second. The drawer's time is left out; the X
// server's work is in its own process and not counted.
// BM_Helper and BM_FfmpegX11grab, side by side in the same run: the animated 1280 x 800
// fixture window recorded for 10 s by the built `pelmora-rec record` (the whole process) and
// by ffmpeg's own x11grab + libx264 at the writer's settings (preset, tuning, profile, bit rate,
// key frame interval, no B-frames, one encoder thread), both
// as child processes measured by their resource usage. REC_BENCH_HELPER names another helper
// to measure (an earlier build, for before-and-after figures).
//
// The display cases skip themselves without a display: run them under scripts/with-xvfb.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libyuv/convert_from_argb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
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

// The animated fixture window's pictures (rec/fixture_window.cpp draws them): the window's
// colour steps every frame and a box moves across; a cycle of 16 is kept.
class FixturePictures {
 public:
  FixturePictures() : pixels_(static_cast<size_t>(kW) * kH * kCycle) {
    for (int i = 0; i < kCycle; ++i) {
      uint32_t* f = pixels_.data() + static_cast<size_t>(i) * kW * kH;
      std::fill(f, f + static_cast<size_t>(kW) * kH,
                0x203040u + (static_cast<uint32_t>(i * 3 % 256) << 8));
      const int x0 = i * 7 % (kW - 40);
      for (int y = kH / 3; y < kH / 3 + kH / 3; ++y) {
        std::fill(f + static_cast<size_t>(y) * kW + x0, f + static_cast<size_t>(y) * kW + x0 + 40,
                  0xe0c020u);
      }
    }
  }
  const uint8_t* frame(int64_t i) const {
    return reinterpret_cast<const uint8_t*>(pixels_.data() +
                                            static_cast<size_t>(i % kCycle) * kW * kH);
  }

 private:
  static constexpr int kCycle = 16;
  std::vector<uint32_t> pixels_;
};

int64_t residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return 0;
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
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
  static const FixturePictures fixture;
  const bool ofFixture = state.range(0) == 1;
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("rec_bench_" + std::to_string(::getpid()) + ".mp4"))
                               .string();
  std::filesystem::remove(path);
  state.counters["load_1m"] = loadAverage();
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
    convert(ofFixture ? fixture.frame(i) : page.frame(i), *picture);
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
    ->Arg(0)
    ->Arg(1)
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
  state.counters["load_1m"] = loadAverage();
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

// ---- the whole helper beside ffmpeg -------------------------------------------------------

// A child process with its standard output on a pipe; standard error goes nowhere.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (r != 0) {
    ::close(fds[0]);
    return {};
  }
  return Child{pid, fds[0]};
}

// Reads the child's output up to its end (or the first line), waits for it and answers its
// processor time in milliseconds; -1 when it did not end well.
double finishChild(Child& c, std::string* out) {
  char buf[4096];
  for (ssize_t n; (n = ::read(c.out, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (out) out->append(buf, static_cast<size_t>(n));
  }
  ::close(c.out);
  int status = 0;
  rusage ru{};
  if (::wait4(c.pid, &status, 0, &ru) != c.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

constexpr const char* kBenchMarker = "MARK-rec-bench";
constexpr int kRecordSeconds = 10;

// The animated fixture window, 1280 x 800, redrawn whole sixty times a second; one for the
// whole run, so the helper and ffmpeg record the same window.
class BenchWindow {
 public:
  static BenchWindow& get() {
    static BenchWindow w;
    return w;
  }
  unsigned long id() const { return id_; }

 private:
  BenchWindow() {
#ifdef REC_FIXTURE_WINDOW
    if (std::getenv("DISPLAY") == nullptr) return;
    child_ = spawn({REC_FIXTURE_WINDOW, "--class", "Google-chrome", "--title",
                    std::string("Bench ") + kBenchMarker, "--geometry",
                    std::to_string(kW) + "x" + std::to_string(kH) + "+0+0", "--animate"});
    if (child_.pid < 0) return;
    std::string line;
    char c = 0;
    while (::read(child_.out, &c, 1) == 1 && c != '\n') line.push_back(c);
    id_ = std::strtoul(line.c_str(), nullptr, 10);
#endif
  }
  ~BenchWindow() {
    if (child_.pid < 0) return;
    ::kill(child_.pid, SIGTERM);
    ::close(child_.out);
    ::waitpid(child_.pid, nullptr, 0);
  }
  Child child_;
  unsigned long id_ = 0;
};

std::string scratchMovie(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string(name) + "_" + std::to_string(::getpid()) + ".mp4"))
      .string();
}

int64_t member(const pelmora::base::json::Document& d, std::string_view key) {
  auto v = d.Root().Member(key);
  return v && v->Int() ? *v->Int() : -1;
}

void BM_Helper(benchmark::State& state) {
  const char* helper = std::getenv("REC_BENCH_HELPER");
#ifdef PELMORA_REC_PATH
  if (helper == nullptr) helper = PELMORA_REC_PATH;
#endif
  if (helper == nullptr || BenchWindow::get().id() == 0) {
    state.SkipWithError("needs a display (scripts/with-xvfb), the helper and the fixture window");
    return;
  }
  const std::string path = scratchMovie("rec_bench_helper");
  std::filesystem::remove(path);
  state.counters["load_1m"] = loadAverage();
  double cpu = -1;
  std::string out;
  for (auto _ : state) {
    Child c = spawn({helper, "record", "--title", kBenchMarker, "--seconds",
                     std::to_string(kRecordSeconds), "--out", path});
    cpu = finishChild(c, &out);
  }
  std::filesystem::remove(path);
  std::optional<pelmora::base::json::Document> stats;
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    auto d = pelmora::base::json::Document::Parse(std::string_view(out).substr(at, end - at));
    if (d && d->Root().Member("event") && d->Root().Member("event")->StringOrEmpty() == "stats") {
      stats = std::move(*d);
    }
  }
  if (cpu < 0 || !stats) {
    state.SkipWithError(("the helper failed: " + out).c_str());
    return;
  }
  const double appended = static_cast<double>(member(*stats, "appended"));
  state.counters["cpu_ms_per_frame"] = appended > 0 ? cpu / appended : 0;
  state.counters["core_pct"] = cpu / (kRecordSeconds * 10.0);
  state.counters["appended"] = appended;
  state.counters["writer_dropped"] = static_cast<double>(member(*stats, "dropped"));
  state.counters["idle"] = static_cast<double>(member(*stats, "idle"));
  state.counters["missed_of_600"] =
      60.0 * kRecordSeconds -
      static_cast<double>(member(*stats, "complete") + member(*stats, "idle"));
}
BENCHMARK(BM_Helper)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_FfmpegX11grab(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || BenchWindow::get().id() == 0) {
    state.SkipWithError("needs a display (scripts/with-xvfb) and the fixture window");
    return;
  }
  const std::string path = scratchMovie("rec_bench_ffmpeg");
  const std::string progress = path + ".progress";
  state.counters["load_1m"] = loadAverage();
  double cpu = -1;
  for (auto _ : state) {
    // The writer's settings: the same preset and tuning, High profile, NV12, its bit rate, a
    // key frame every 120 frames, no B-frames, one encoder thread.
    Child c = spawn({"/usr/bin/ffmpeg",
                     "-nostdin",
                     "-v",
                     "error",
                     "-f",
                     "x11grab",
                     "-framerate",
                     "60",
                     "-window_id",
                     std::to_string(BenchWindow::get().id()),
                     "-i",
                     display,
                     "-t",
                     std::to_string(kRecordSeconds),
                     "-c:v",
                     "libx264",
                     "-preset",
                     pelmora::rec::kEncoderPreset,
                     "-tune",
                     "zerolatency",
                     "-profile:v",
                     "high",
                     "-pix_fmt",
                     "nv12",
                     "-b:v",
                     std::to_string(pelmora::rec::averageBitRate(kW, kH)),
                     "-g",
                     "120",
                     "-bf",
                     "0",
                     "-threads",
                     "1",
                     "-progress",
                     progress,
                     "-y",
                     path});
    cpu = finishChild(c, nullptr);
  }
  // The last block of the progress file holds the totals.
  std::map<std::string, double> last;
  std::ifstream in(progress);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) last[line.substr(0, eq)] = std::atof(line.c_str() + eq + 1);
  }
  std::filesystem::remove(path);
  std::filesystem::remove(progress);
  if (cpu < 0 || last["frame"] <= 0) {
    state.SkipWithError("ffmpeg failed");
    return;
  }
  state.counters["cpu_ms_per_frame"] = cpu / last["frame"];
  state.counters["core_pct"] = cpu / (kRecordSeconds * 10.0);
  state.counters["frames"] = last["frame"];
  state.counters["dropped"] = last["drop_frames"];
  state.counters["duplicated"] = last["dup_frames"];
}
BENCHMARK(BM_FfmpegX11grab)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
