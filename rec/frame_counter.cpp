#include "rec/frame_counter.h"

namespace pelmora::rec {

namespace {

// (count / span) × 10 rounded to the nearest integer, halves away from zero, exactly; span is
// a positive time.
int64_t tenthsPerSecond(int64_t count, const MediaTime& span) {
  using i128 = __int128;
  const i128 n = i128{count} * 10 * span.timescale();
  const i128 q = span.value();
  const i128 r = (2 * (n < 0 ? -n : n) + q) / (2 * q);
  return static_cast<int64_t>(n < 0 ? -r : r);
}

}  // namespace

void FrameCounter::didOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) {
  if (type != StreamOutputType::kScreen || !buffer.valid) return;
  // Every frame but a complete one only tells the writer how far the recording has come.
  if (writer && buffer.status != kFrameComplete) writer->advance(buffer.pts);
  if (!buffer.status) {
    ++other;
    return;
  }
  switch (*buffer.status) {
    case kFrameComplete:
      ++complete;
      if (!firstPTS.valid()) firstPTS = buffer.pts;
      lastPTS = buffer.pts;
      if (writer) writer->append(Frame{buffer.picture, buffer.pts, buffer.duration});
      return;
    case kFrameIdle:
      ++idle;
      return;
    case kFrameBlank:
      ++blank;
      return;
    case kFrameSuspended:
      ++suspended;
      return;
    default:
      ++other;
      return;
  }
}

Json::Object FrameCounter::stats() const {
  Json::Object s{
      {"complete", complete},   {"idle", idle},   {"blank", blank},
      {"suspended", suspended}, {"other", other},
  };
  if (firstPTS.valid() && lastPTS.valid()) {
    const MediaTime d = lastPTS - firstPTS;
    if (d.valid() && d.value() > 0) {
      s.insert_or_assign("complete_fps",
                         static_cast<double>(tenthsPerSecond(complete - 1, d)) / 10.0);
    }
    const MediaTime end = writer && writer->endPTS().valid() ? writer->endPTS() : lastPTS;
    int64_t ms = 0;
    if ((end - firstPTS).rescale(1000, ms)) {
      s.insert_or_assign("span_s", static_cast<double>(ms) / 1000.0);
    }
  }
  if (writer) {
    s.insert_or_assign("appended", writer->appended());
    s.insert_or_assign("dropped", writer->dropped());
  }
  return s;
}

void RecDelegate::didStopWithError(const PlatformError& error) {
  print_({{"event", "stream_stopped"}, {"error", error.description}});
}

}  // namespace pelmora::rec
