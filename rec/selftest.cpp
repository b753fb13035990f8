#include "rec/selftest.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "internal/base/task_group.h"
#include "rec/cli.h"
#include "rec/media_time.h"
#include "rec/output_file.h"
#include "rec/picture.h"
#include "rec/preflight.h"
#include "rec/semaphore.h"
#include "rec/windows.h"
#include "rec/writer.h"

namespace pelmora::rec {

namespace {

struct OcclusionCase {
  const char* name;
  std::vector<WinInfo> above;
  int lowest;
  int highest;
};

struct FitCase {
  const char* name;
  Size input;
  std::optional<Size> expected;
};

// Every occlusion case measures this frame.
constexpr Rect kTarget{184, 30, 1280, 800};

std::vector<OcclusionCase> occlusionCases() {
  return {
      {"빈 위", {}, 0, 0},
      {"알림 센터 layer 21 전체 화면", {WinInfo(21, 1.0, {0, 0, 2560, 1440})}, 0, 0},
      {"Dock layer 20", {WinInfo(20, 1.0, {0, 0, 2560, 1440})}, 0, 0},
      {"메뉴 막대 layer 24", {WinInfo(24, 1.0, {0, 0, 2560, 30})}, 0, 0},
      {"같은 자리 더 큰 브라우저 창", {WinInfo(0, 1.0, {184, 30, 1440, 900})}, 100, 100},
      {"왼쪽 절반", {WinInfo(0, 1.0, {184, 30, 640, 800})}, 48, 52},
      {"투명한 창", {WinInfo(0, 0.0, {0, 0, 2560, 1440})}, 0, 0},
      {"알림 센터 + 절반",
       {WinInfo(21, 1.0, {0, 0, 2560, 1440}), WinInfo(0, 1.0, {184, 30, 640, 800})},
       48,
       52},
  };
}

std::vector<FitCase> fitCases() {
  return {
      {"1280×800 ×2 그대로", {2560, 1600}, Size{2560, 1600}},
      {"홀수는 짝수로", {1441, 901}, Size{1440, 900}},
      {"5K 최대화 5120×2830", {5120, 2830}, std::nullopt},
      {"세로 2000×5000", {2000, 5000}, std::nullopt},
  };
}

bool fitOk(const FitCase& c, Size got) {
  if (got.w % 2 != 0 || got.h % 2 != 0 || got.w > h264Max.w || got.h > h264Max.h) return false;
  const int64_t macroblocks = ((got.w + 15) / 16) * ((got.h + 15) / 16);
  if (macroblocks > 36'864) return false;
  if (c.expected) return got == *c.expected;
  const double ratio = static_cast<double>(got.w) / static_cast<double>(got.h);
  const double wanted = static_cast<double>(c.input.w) / static_cast<double>(c.input.h);
  return std::fabs(ratio - wanted) < 0.01 && (got.w >= 4094 || got.h >= 2302);
}

[[noreturn]] void exitWith(int code) {
  std::fflush(stdout);
  ::_exit(code);
}

// The moving test picture: horizontal bands 8 rows high, values 16 to 235, four steps further
// in each frame; grey chroma.
void paint(Picture& p, int64_t index) {
  // (4 i) mod 220 depends only on i mod 55, which keeps the sum small for any frame count.
  const int64_t shift = 4 * (index % 55);
  for (int y = 0; y < p.height(); ++y) {
    const auto v = static_cast<uint8_t>((y / 8 + shift) % 220 + 16);
    std::memset(p.luma() + static_cast<size_t>(y) * p.lumaStride(), v,
                static_cast<size_t>(p.width()));
  }
  std::memset(p.chroma(), 128, static_cast<size_t>(p.chromaStride()) * p.chromaHeight());
}

}  // namespace

SelftestRun runSelftestCases() {
  SelftestRun run;
  for (const auto& c : occlusionCases()) {
    const int got = coveredPercent(kTarget, c.above);
    const bool ok = got >= c.lowest && got <= c.highest;
    run.ok = run.ok && ok;
    run.cases.push_back(Json::Object{{"case", c.name}, {"got", got}, {"ok", ok}});
  }
  for (const auto& c : fitCases()) {
    const Size got = fitH264(c.input.w, c.input.h);
    const bool ok = fitOk(c, got);
    run.ok = run.ok && ok;
    run.cases.push_back(
        Json::Object{{"case", c.name}, {"got", fmt::format("{}x{}", got.w, got.h)}, {"ok", ok}});
  }
  return run;
}

int selftest() {
  SelftestRun run = runSelftestCases();
  emit({{"event", "selftest"},
        {"ok", run.ok},
        {"cases", std::move(run.cases)},
        {"arch", archName()}});
  return run.ok ? 0 : 1;
}

std::optional<int64_t> parseInteger(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Accumulated toward the sign so the most negative value reads too.
    const int64_t d = c - '0';
    if (__builtin_mul_overflow(v, int64_t{10}, &v) ||
        (negative ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v))) {
      return std::nullopt;
    }
  }
  return v;
}

std::optional<std::pair<int64_t, int64_t>> parseSize(const std::string& value) {
  std::vector<int64_t> numbers;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find('x', start);
    if (end == std::string::npos) end = value.size();
    if (end > start) {
      if (auto n = parseInteger(value.substr(start, end - start))) numbers.push_back(*n);
    }
    start = end + 1;
  }
  if (numbers.size() != 2) return std::nullopt;
  const int64_t w = numbers[0] & ~int64_t{1};
  const int64_t h = numbers[1] & ~int64_t{1};
  if (w < 2 || h < 2) return std::nullopt;
  return std::pair{w, h};
}

void selftestWriter(const std::vector<std::string>& args, SelftestWriterOptions options) {
  const auto out = flag(args, "--out");
  if (!out) die(64, kUsage);
  const auto size = parseSize(flag(args, "--size").value_or("3840x2400"));
  if (!size) die(64, "bad --size");
  const auto [width, height] = *size;
  int64_t frames = parseInteger(flag(args, "--frames").value_or("")).value_or(120);
  if (frames < 0) frames = 0;
  const int64_t hold = parseInteger(flag(args, "--hold-ms").value_or("")).value_or(0);

  removeOutputFile(*out);
  const std::string path = absolutePath(*out);

  auto made = Writer::Make(path, width, height, 60);
  if (!made) die(1, "writer_error", {{"detail", made.error().description}});
  std::unique_ptr<Writer> writer = std::move(*made);

  auto pool = PicturePool::Make(width, height);
  if (!pool) die(1, "pool");
  const auto poll =
      options.ready_poll == base::Duration{} ? std::chrono::milliseconds(2) : options.ready_poll;
  for (int64_t i = 0; i < frames; ++i) {
    std::shared_ptr<Picture> picture = pool->Take();
    if (!picture) die(1, "pixel buffer");
    paint(*picture, i);
    auto frame = makeFrame(std::move(picture), MediaTime(i, 60), MediaTime(1, 60));
    if (!frame) die(1, "sample buffer");
    while (!writer->readyForMoreMediaData()) std::this_thread::sleep_for(poll);
    writer->append(*frame);
  }

  const MediaTime endAt =
      hold < 1 ? MediaTime::Invalid() : MediaTime(frames - 1, 60) + MediaTime(hold, 1000);
  const double maxHold = static_cast<double>(hold) / 1000.0 + 1.0;

  // Shared with the completion and the reading task, which may outlive a wait that gave up.
  struct Finished {
    Semaphore sem;
    std::mutex mu;
    std::optional<PlatformError> error;
    std::optional<double> duration;
  };
  auto finished = std::make_shared<Finished>();
  writer->finish(endAt, maxHold, [finished](std::optional<PlatformError> err) {
    {
      std::lock_guard lk(finished->mu);
      finished->error = std::move(err);
    }
    finished->sem.signal();
  });
  const auto finishWait =
      options.finish_wait == base::Duration{} ? std::chrono::seconds(30) : options.finish_wait;
  if (!finished->sem.waitFor(finishWait)) die(3, "finish_timeout");
  std::optional<PlatformError> error;
  {
    std::lock_guard lk(finished->mu);
    error = finished->error;
  }
  if (error) die(1, "write_failed", {{"detail", error->description}});

  const int64_t bytes = fileSize(path);

  base::TaskGroup tasks;
  auto read = std::make_shared<Finished>();
  tasks.Go([read, path] {
    if (auto d = movieDuration(path)) {
      std::lock_guard lk(read->mu);
      read->duration = *d;
    }
    read->sem.signal();
  });
  const auto durationWait =
      options.duration_wait == base::Duration{} ? std::chrono::seconds(10) : options.duration_wait;
  (void)read->sem.waitFor(durationWait);
  double duration = -1.0;
  {
    std::lock_guard lk(read->mu);
    if (read->duration) duration = *read->duration;
  }

  emit({{"event", "saved"},
        {"path", path},
        {"bytes", bytes},
        {"appended", writer->appended()},
        {"dropped", writer->dropped()},
        {"width", width},
        {"height", height},
        {"duration_s", std::round(duration * 1000.0) / 1000.0},
        {"arch", archName()}});
  // The reading task may still run after a wait that gave up.
  exitWith(0);
}

}  // namespace pelmora::rec
