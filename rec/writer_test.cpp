#include "rec/writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "internal/base/latch.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"
#include "rec/movie_probe.h"

namespace pelmora::rec {
namespace {

constexpr int kW = 320;
constexpr int kH = 240;
const MediaTime kFrame(1, 60);

// A frame at t seconds (on a nanosecond timeline far from zero, as the host clock is), with a
// picture that changes from frame to frame.
class Frames {
 public:
  explicit Frames(int w = kW, int h = kH) : pool_(PicturePool::Make(w, h)) {}

  Frame at(double seconds, int index = 0) {
    auto p = pool_->Take();
    for (int y = 0; y < p->height(); ++y) {
      std::memset(p->luma() + static_cast<size_t>(y) * p->lumaStride(),
                  16 + (y / 4 + index * 3) % 200, static_cast<size_t>(p->width()));
    }
    std::memset(p->chroma(), 128, static_cast<size_t>(p->chromaStride()) * p->chromaHeight());
    return Frame{std::move(p), time(seconds), kFrame};
  }

  static MediaTime time(double seconds) {
    return MediaTime(kBase + std::llround(seconds * 1e9), 1'000'000'000);
  }

 private:
  static constexpr int64_t kBase = 5'000'000'000'000;
  std::shared_ptr<PicturePool> pool_;
};

struct Finished {
  base::Latch done;
  std::optional<PlatformError> error;
};

// Finishes and waits for the completion.
std::optional<PlatformError> finishAndWait(Writer& w, MediaTime endAt, double maxHold) {
  auto f = std::make_shared<Finished>();
  w.finish(endAt, maxHold, [f](std::optional<PlatformError> err) {
    f->error = std::move(err);
    f->done.Close();
  });
  EXPECT_TRUE(f->done.WaitFor(std::chrono::seconds(60)));
  return f->error;
}

// Gives frames at the times, waiting for room before each so none is dropped.
void appendAll(Writer& w, Frames& frames, const std::vector<double>& times) {
  int i = 0;
  for (double t : times) {
    while (!w.readyForMoreMediaData()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    w.append(frames.at(t, i++));
  }
}

std::vector<double> everyFrame(int n) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) t.push_back(i / 60.0);
  return t;
}

std::unique_ptr<Writer> makeWriter(const std::string& path, int w = kW, int h = kH,
                                   int64_t fps = 60) {
  auto made = Writer::Make(path, w, h, fps);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().description);
  return made ? std::move(*made) : nullptr;
}

MovieProbe probe(const std::string& path) {
  std::string err;
  auto p = probeMovie(path, &err);
  EXPECT_TRUE(p.has_value()) << err;
  return p.value_or(MovieProbe{});
}

TEST(WriterTest, BitRateIsThreeBitsAPixelBetweenFourAndFortyMegabits) {
  struct Case {
    int64_t w, h, want;
  };
  const Case cases[] = {
      {1280, 720, 4'000'000},   {1920, 1080, 6'220'800},
      {4096, 2304, 28'311'552}, {1000, 1000, 4'000'000},
      {2000, 2000, 12'000'000}, {4000, 3334, 40'000'000},
      {3650, 3652, 39'989'400}, {16384, 16384, 40'000'000},
      {2, 2, 4'000'000},        {int64_t{1} << 40, int64_t{1} << 40, 40'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(averageBitRate(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(WriterTest, RefusesSizesAndRatesItCannotEncodeWithoutMakingAFile) {
  testkit::TempDir dir;
  struct Case {
    int64_t w, h, fps;
  };
  const Case cases[] = {{1, 240, 60},    {320, 0, 60},  {16385, 240, 60}, {320, 16386, 60},
                        {-320, 240, 60}, {320, 240, 0}, {320, 240, 1001}, {320, 240, -60}};
  for (const auto& c : cases) {
    const std::string path = dir.Sub("refused.mp4");
    auto made = Writer::Make(path, c.w, c.h, c.fps);
    ASSERT_FALSE(made.has_value()) << c.w << "x" << c.h << "@" << c.fps;
    EXPECT_EQ(made.error(), ownError("writer cannot add input"));
    EXPECT_FALSE(testkit::PathExists(path));
  }
}

TEST(WriterTest, NeverReplacesOrFollowsWhatIsAlreadyAtThePath) {
  testkit::TempDir dir;
  testkit::WriteText(dir.Sub("old.mp4"), "old");
  testkit::WriteText(dir.Sub("target"), "kept");
  testkit::MakeSymlink(dir.Sub("target"), dir.Sub("link.mp4"));
  testkit::MakeDir(dir.Sub("folder.mp4"));
  for (const char* name : {"old.mp4", "link.mp4", "folder.mp4"}) {
    auto made = Writer::Make(dir.Sub(name), kW, kH, 60);
    ASSERT_FALSE(made.has_value()) << name;
    EXPECT_EQ(made.error().domain, "posix") << name;
    EXPECT_EQ(made.error().code, EEXIST) << name;
    EXPECT_EQ(made.error().description, std::strerror(EEXIST)) << name;
  }
  EXPECT_EQ(testkit::ReadText(dir.Sub("old.mp4")), "old");
  EXPECT_EQ(testkit::ReadText(dir.Sub("target")), "kept");
  EXPECT_TRUE(std::filesystem::is_directory(dir.Sub("folder.mp4")));

  auto missing = Writer::Make(dir.Sub("no/such/folder.mp4"), kW, kH, 60);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (PlatformError{"posix", ENOENT, std::strerror(ENOENT)}));
}

TEST(WriterTest, FinishWithoutAFrameReportsNoFramesAtOnceAndRemovesTheFile) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("empty.mp4");
  auto w = makeWriter(path);
  ASSERT_TRUE(w);
  EXPECT_TRUE(testkit::PathExists(path));
  bool called = false;
  std::optional<PlatformError> got;
  w->finish(Frames::time(1), 5, [&](std::optional<PlatformError> err) {
    called = true;
    got = std::move(err);
  });
  ASSERT_TRUE(called) << "the completion runs before finish returns";
  EXPECT_EQ(got, ownError("no frames"));
  EXPECT_EQ(got->domain, "pelmora-rec");
  EXPECT_EQ(got->code, 1);
  EXPECT_FALSE(testkit::PathExists(path));
  EXPECT_EQ(w->appended(), 0);
  EXPECT_EQ(w->dropped(), 0);
  EXPECT_FALSE(w->endPTS().valid());
}

// The hold frame: which gaps between the last frame and the stop are held, and the movie's
// length read back in each case.
TEST(WriterTest, HoldsTheLastPictureOnlyForAGapAboveAMillisecondUpToMaxHold) {
  struct Case {
    const char* name;
    MediaTime endAt;
    double maxHold;
    bool held;
  };
  const double last = 29 / 60.0;
  const Case cases[] = {
      {"gap of exactly 1 ms", Frames::time(last) + MediaTime(1, 1000), 5, false},
      {"gap equal to maxHold", Frames::time(last) + MediaTime(3, 2), 1.5, true},
      {"gap above maxHold", Frames::time(last) + MediaTime(3, 2), 1.499, false},
      {"maxHold 0", Frames::time(last) + MediaTime(1, 2), 0, false},
      {"stop at the last frame", Frames::time(last), 5, false},
      {"stop before the last frame", Frames::time(0.25), 5, false},
      {"no stop time", MediaTime::Invalid(), 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string path = dir.Sub("hold.mp4");
    auto w = makeWriter(path);
    ASSERT_TRUE(w);
    Frames frames;
    appendAll(*w, frames, everyFrame(30));
    EXPECT_EQ(finishAndWait(*w, c.endAt, c.maxHold), std::nullopt);
    EXPECT_EQ(w->appended(), 30);
    EXPECT_EQ(w->dropped(), 0);
    const MediaTime end = c.held ? c.endAt : Frames::time(last);
    EXPECT_EQ(w->endPTS(), end);

    // The last sample is stretched to the end: no picture is added.
    const MovieProbe p = probe(path);
    EXPECT_EQ(p.frames, 30);
    ASSERT_EQ(p.times.size(), 30u);
    EXPECT_NEAR(p.times.back(), last, 1e-4);
    const double want = (end - Frames::time(0)).seconds();
    EXPECT_NEAR(p.stream_duration, want, 1e-3);
    EXPECT_NEAR(p.duration, want, 1e-3);
    ASSERT_TRUE(movieDuration(path).has_value());
    EXPECT_NEAR(*movieDuration(path), want, 1e-3);
    EXPECT_EQ(decodeErrors(path), "");
  }
}

TEST(WriterTest, TheSessionStartsAtTheFirstFrameGivenEvenWhenItIsDropped) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("late.mp4");
  auto w = makeWriter(path);
  ASSERT_TRUE(w);
  Frames wrongSize(kW + 2, kH);
  Frames frames;
  // Dropped: the track cannot take a picture of another size.
  w->append(wrongSize.at(0));
  EXPECT_EQ(w->appended(), 0);
  EXPECT_EQ(w->dropped(), 1);
  std::vector<double> times;
  for (int i = 0; i < 30; ++i) times.push_back(1.0 + i / 60.0);
  appendAll(*w, frames, times);
  EXPECT_EQ(finishAndWait(*w, MediaTime::Invalid(), 0), std::nullopt);
  EXPECT_EQ(w->appended(), 30);
  EXPECT_EQ(w->dropped(), 1);
  // The movie runs from the dropped frame's time: a second of nothing (an empty edit, which
  // readers take as the movie's start), then the frames.
  const MovieProbe p = probe(path);
  const double want = 1.0 + 29 / 60.0;
  EXPECT_NEAR(p.start_time, 1.0, 1e-4);
  EXPECT_NEAR(p.start_time + p.duration, want, 1 / 60.0);
  ASSERT_FALSE(p.times.empty());
  EXPECT_NEAR(p.times.front(), 1.0, 1e-4);
  EXPECT_EQ(decodeErrors(path), "");
}

TEST(WriterTest, FramesThatCannotGoIntoTheTrackAreDroppedNotFatal) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("mixed.mp4");
  auto w = makeWriter(path);
  ASSERT_TRUE(w);
  Frames frames;
  Frames wrongSize(kW, kH + 2);
  appendAll(*w, frames, {0.0, 1 / 60.0});
  w->append(frames.at(1 / 60.0));                               // same time again
  w->append(frames.at(0.5 / 60.0));                             // earlier
  w->append(Frame{nullptr, Frames::time(2 / 60.0), kFrame});    // no picture
  w->append(wrongSize.at(2 / 60.0));                            // other size
  w->append(Frame{frames.at(0).picture, MediaTime(), kFrame});  // no time
  appendAll(*w, frames, {2 / 60.0});
  EXPECT_EQ(w->appended(), 3);
  EXPECT_EQ(w->dropped(), 5);
  EXPECT_EQ(finishAndWait(*w, MediaTime::Invalid(), 0), std::nullopt);
  EXPECT_EQ(probe(path).frames, 3);
  EXPECT_EQ(decodeErrors(path), "");
}

TEST(WriterTest, AFileWithEveryFrameDroppedReportsStatus3) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("dropped.mp4");
  auto w = makeWriter(path);
  ASSERT_TRUE(w);
  Frames wrongSize(kW + 2, kH + 2);
  for (int i = 0; i < 5; ++i) w->append(wrongSize.at(i / 60.0));
  EXPECT_EQ(w->dropped(), 5);
  auto err = finishAndWait(*w, Frames::time(1), 5);
  EXPECT_EQ(err, ownError("status 3"));
  EXPECT_FALSE(w->endPTS().valid());
}

// A key frame at least every two seconds of the movie, also when only a few pictures change:
// the encoder's own interval counts frames.
TEST(WriterTest, KeyFramesComeAtLeastEveryTwoSeconds) {
  struct Case {
    const char* name;
    std::vector<double> times;
  };
  std::vector<double> sparse;
  for (int i = 0; i < 15; ++i) sparse.push_back(i * 0.5);
  const Case cases[] = {{"every frame", everyFrame(420)}, {"a picture every half second", sparse}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string path = dir.Sub("keys.mp4");
    auto w = makeWriter(path);
    ASSERT_TRUE(w);
    Frames frames;
    appendAll(*w, frames, c.times);
    EXPECT_EQ(finishAndWait(*w, MediaTime::Invalid(), 0), std::nullopt);
    const MovieProbe p = probe(path);
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.profile, "High");
    EXPECT_EQ(p.pix_fmt, "yuv420p");
    EXPECT_EQ(p.width, kW);
    EXPECT_EQ(p.height, kH);
    EXPECT_EQ(p.frames, static_cast<int>(c.times.size()));
    ASSERT_FALSE(p.key_times.empty());
    EXPECT_NEAR(p.key_times.front(), 0.0, 1e-6);
    std::vector<double> marks = p.key_times;
    marks.push_back(p.times.back() + 1 / 60.0);
    for (size_t i = 1; i < marks.size(); ++i) {
      // 120 frames at 60 per second.
      EXPECT_LE(std::llround((marks[i] - marks[i - 1]) * 60), 120) << "after " << marks[i - 1];
    }
    EXPECT_EQ(decodeErrors(path), "");
  }
}

// What a killed recording leaves: the file as it is on disk while frames still come in (the
// writer neither finished nor destroyed) plays up to about two seconds before the newest frame,
// also when the window stopped changing and only the passing time is reported.
TEST(WriterTest, TheFileOnDiskPlaysWhileTheRecordingRuns) {
  struct Case {
    const char* name;
    double pictures_until;  // new pictures up to here, then only the time passes
    double time_until;
  };
  const Case cases[] = {{"every frame new", 3.0, 3.0}, {"still after half a second", 0.5, 3.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string path = dir.Sub("live.mp4");
    auto w = makeWriter(path);
    ASSERT_TRUE(w);
    Frames frames;
    int i = 0;
    for (; i / 60.0 < c.pictures_until; ++i) appendAll(*w, frames, {i / 60.0});
    for (; i / 60.0 < c.time_until; ++i) {
      while (!w->readyForMoreMediaData()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      w->advance(Frames::time(i / 60.0));
    }
    const double newest = (i - 1) / 60.0;
    // The encoder writes in the background; a copy is what a kill at that moment leaves.
    std::string seen;
    EXPECT_TRUE(testkit::Eventually([&] {
      std::filesystem::copy_file(path, dir.Sub("copy.mp4"),
                                 std::filesystem::copy_options::overwrite_existing);
      auto p = probeMovie(dir.Sub("copy.mp4"), &seen);
      if (p) seen = "duration " + std::to_string(p->duration);
      return p && p->duration >= newest - 2.0;
    })) << seen;
    copyWholeBoxes(dir.Sub("copy.mp4"), dir.Sub("whole.mp4"));
    EXPECT_EQ(decodeErrors(dir.Sub("whole.mp4")), "");

    // Finished, the movie runs to the stop.
    EXPECT_EQ(finishAndWait(*w, Frames::time(c.time_until), 5), std::nullopt);
    const MovieProbe p = probe(path);
    EXPECT_NEAR(p.duration, c.time_until, 1e-3);
    EXPECT_EQ(decodeErrors(path), "");
  }
}

// A file that cannot grow (a file-size limit, as on a full disk) fails the encoder: the input
// stays ready so nobody waits for it, later frames are dropped, and finishing reports the
// library's error.
TEST(WriterTest, AFailedFileKeepsTheInputReadyAndReportsTheLibraryError) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("full.mp4");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit small = was;
  small.rlim_cur = 32 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  auto w = makeWriter(path, 640, 480);
  ASSERT_TRUE(w);
  // Noise does not compress: a few frames fill the allowance.
  auto pool = PicturePool::Make(640, 480);
  std::mt19937 rng(7);
  int given = 0;
  for (; given < 600; ++given) {
    while (!w->readyForMoreMediaData()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto p = pool->Take();
    for (size_t i = 0; i < static_cast<size_t>(p->lumaStride()) * (p->height() + p->chromaHeight());
         ++i) {
      p->luma()[i] = static_cast<uint8_t>(16 + rng() % 220);
    }
    w->append(Frame{std::move(p), Frames::time(given / 60.0), kFrame});
    if (w->dropped() > 0) break;
  }
  ASSERT_GT(w->dropped(), 0) << "the file never filled";
  EXPECT_TRUE(w->readyForMoreMediaData());
  const int64_t appended = w->appended();
  w->append(Frame{pool->Take(), Frames::time(100), kFrame});
  EXPECT_EQ(w->appended(), appended);
  EXPECT_EQ(w->appended() + w->dropped(), given + 2);

  auto err = finishAndWait(*w, Frames::time(101), 5);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->domain, "libavformat");
  EXPECT_EQ(err->code, -EFBIG);
  EXPECT_EQ(err->description, "File too large");

  setrlimit(RLIMIT_FSIZE, &was);
  sigaction(SIGXFSZ, &old, nullptr);
}

TEST(WriterTest, DestroyingAnUnfinishedWriterStopsItsThread) {
  testkit::TempDir dir;
  auto w = makeWriter(dir.Sub("abandoned.mp4"));
  ASSERT_TRUE(w);
  Frames frames;
  for (int i = 0; i < 8; ++i) w->append(frames.at(i / 60.0, i));
  w.reset();
  SUCCEED();
}

}  // namespace
}  // namespace pelmora::rec
