#include "rec/frame_counter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/base/latch.h"
#include "internal/testkit/temp_dir.h"
#include "rec/movie_probe.h"

namespace pelmora::rec {
namespace {

SampleBuffer buffer(std::optional<int64_t> status, MediaTime pts,
                    std::shared_ptr<const Picture> picture = nullptr) {
  SampleBuffer sb;
  sb.status = status;
  sb.pts = pts;
  sb.duration = MediaTime(1, 60);
  sb.picture = std::move(picture);
  return sb;
}

std::string statsLine(const FrameCounter& c) { return *EncodeLine(c.stats()); }

TEST(FrameCounterTest, CountsEachStatus) {
  FrameCounter c;
  const std::optional<int64_t> statuses[] = {
      kFrameIdle,   kFrameIdle, kFrameBlank, kFrameSuspended, kFrameStarted, kFrameStopped,
      std::nullopt, -1,         6,           kFrameComplete};
  for (const auto& s : statuses)
    c.didOutputSampleBuffer(buffer(s, MediaTime(5, 1)), StreamOutputType::kScreen);
  // Not counted at all: another output type, an invalid buffer.
  c.didOutputSampleBuffer(buffer(kFrameComplete, MediaTime(6, 1)), StreamOutputType::kAudio);
  SampleBuffer invalid = buffer(kFrameComplete, MediaTime(7, 1));
  invalid.valid = false;
  c.didOutputSampleBuffer(invalid, StreamOutputType::kScreen);
  // One complete frame: a span (of 0) but no rate.
  EXPECT_EQ(statsLine(c),
            R"({"blank":1,"complete":1,"idle":2,"other":5,"span_s":0,"suspended":1})");
  EXPECT_EQ(c.firstPTS, MediaTime(5, 1));
}

TEST(FrameCounterTest, NoCompleteFrameNoRateNoSpan) {
  FrameCounter c;
  c.didOutputSampleBuffer(buffer(kFrameIdle, MediaTime(1, 1)), StreamOutputType::kScreen);
  EXPECT_EQ(statsLine(c), R"({"blank":0,"complete":0,"idle":1,"other":0,"suspended":0})");
}

TEST(FrameCounterTest, RateAndSpanRoundHalvesAwayFromZero) {
  struct Case {
    const char* name;
    int64_t frames;  // complete frames, the first at 0 and the last at `last`
    MediaTime last;
    std::string want;
  };
  const Case cases[] = {
      // 10 frames over 4 s: 2.25 a second, whose half goes up.
      {"2.25", 10, MediaTime(4, 1),
       R"({"blank":0,"complete":10,"complete_fps":2.3,"idle":0,"other":0,"span_s":4,"suspended":0})"},
      // 2 frames 20 s apart: 0.05 a second gives 0.1.
      {"0.05", 2, MediaTime(20, 1),
       R"({"blank":0,"complete":2,"complete_fps":0.1,"idle":0,"other":0,"span_s":20,"suspended":0})"},
      // 4 frames over 0.0125 s: 240 a second; the span 0.0125 rounds to 0.013.
      {"span half", 4, MediaTime(125, 10000),
       R"({"blank":0,"complete":4,"complete_fps":240,"idle":0,"other":0,"span_s":0.013,"suspended":0})"},
      // 2 frames 0.4 ms apart: a span under half a millisecond comes out as 0.
      {"sub-millisecond", 2, MediaTime(4, 10000),
       R"({"blank":0,"complete":2,"complete_fps":2500,"idle":0,"other":0,"span_s":0,"suspended":0})"},
      // 61 frames in 1.0004 s: 59.976... gives 60.
      {"60", 61, MediaTime(10004, 10000),
       R"({"blank":0,"complete":61,"complete_fps":60,"idle":0,"other":0,"span_s":1,"suspended":0})"},
      // 7 frames in 20 s, 0.35 a second exactly (as a double a little less): 0.4.
      {"0.35", 8, MediaTime(20, 1),
       R"({"blank":0,"complete":8,"complete_fps":0.4,"idle":0,"other":0,"span_s":20,"suspended":0})"},
  };
  for (const auto& c : cases) {
    FrameCounter counter;
    for (int64_t i = 0; i < c.frames; ++i) {
      // Evenly spread: the first at 0, the last at `last`.
      const MediaTime t(c.last.value() * i / (c.frames - 1), c.last.timescale());
      counter.didOutputSampleBuffer(buffer(kFrameComplete, t), StreamOutputType::kScreen);
    }
    EXPECT_EQ(statsLine(counter), c.want) << c.name;
  }
}

TEST(FrameCounterTest, HandsCompleteFramesToTheWriterAndSpansToItsEnd) {
  testkit::TempDir dir;
  auto made = Writer::Make(dir.Sub("m.mp4"), 64, 64, 60);
  ASSERT_TRUE(made) << made.error().description;
  FrameCounter c;
  c.writer = std::shared_ptr<Writer>(std::move(*made));
  auto pool = PicturePool::Make(64, 64);
  auto picture = [&] {
    auto p = pool->Take();
    std::memset(p->luma(), 80, static_cast<size_t>(p->lumaStride()) * p->height());
    std::memset(p->chroma(), 128, static_cast<size_t>(p->chromaStride()) * p->chromaHeight());
    return p;
  };
  c.didOutputSampleBuffer(buffer(kFrameComplete, MediaTime(1, 1), picture()),
                          StreamOutputType::kScreen);
  c.didOutputSampleBuffer(buffer(kFrameIdle, MediaTime(2, 1)), StreamOutputType::kScreen);
  // A picture of another size reaches the writer, which drops it.
  auto small = PicturePool::Make(32, 32)->Take();
  c.didOutputSampleBuffer(buffer(kFrameComplete, MediaTime(3, 2), small),
                          StreamOutputType::kScreen);
  EXPECT_EQ(c.writer->appended(), 1);
  EXPECT_EQ(c.writer->dropped(), 1);

  base::Latch done;
  c.writer->finish(MediaTime(4, 1), 10, [&](std::optional<PlatformError> err) {
    EXPECT_FALSE(err) << err->description;
    done.Close();
  });
  done.Wait();
  EXPECT_EQ(decodeErrors(dir.Sub("m.mp4")), "");
  // The span reaches the held last picture at 4 s, the rate only the last complete frame.
  EXPECT_EQ(statsLine(c),
            R"({"appended":1,"blank":0,"complete":2,"complete_fps":2,"dropped":1,"idle":1,)"
            R"("other":0,"span_s":3,"suspended":0})");
}

TEST(RecDelegateTest, PrintsTheStreamsError) {
  std::vector<std::string> lines;
  RecDelegate d([&](const Json::Object& o) { lines.push_back(*EncodeLine(o)); });
  d.didStopWithError(PlatformError{"x", 3, "the captured window was closed"});
  EXPECT_EQ(lines, std::vector<std::string>{
                       R"({"error":"the captured window was closed","event":"stream_stopped"})"});
}

}  // namespace
}  // namespace pelmora::rec
