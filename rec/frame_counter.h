#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "rec/capture.h"
#include "rec/output.h"
#include "rec/writer.h"

namespace pelmora::rec {

// Counts a stream's frames by status and hands the complete ones to the writer; the others only
// tell it that the recording's time goes on.
//
// THREAD SAFETY: used only on the frames queue (the stream's output queue), where the writer
// is used too; the writer is attached before the capture starts.
class FrameCounter : public StreamOutput {
 public:
  void didOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) override;

  // `complete`, `idle`, `blank`, `suspended`, `other`; `complete_fps` when the first and the
  // latest complete frame are apart; `span_s` when a complete frame was seen; `appended` and
  // `dropped` with a writer.
  Json::Object stats() const;

  int64_t complete = 0;
  int64_t idle = 0;
  int64_t blank = 0;
  int64_t suspended = 0;
  int64_t other = 0;
  MediaTime firstPTS;
  MediaTime lastPTS;
  std::shared_ptr<Writer> writer;
};

// Reports a stream that stopped on its own error with a `stream_stopped` line.
class RecDelegate : public StreamDelegate {
 public:
  explicit RecDelegate(std::function<void(const Json::Object&)> print) : print_(std::move(print)) {}
  void didStopWithError(const PlatformError& error) override;

 private:
  std::function<void(const Json::Object&)> print_;
};

}  // namespace pelmora::rec
