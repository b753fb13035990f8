#pragma once

// The MP4 writer: one H.264 track (High profile, real time), fed frame by frame.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "rec/media_time.h"
#include "rec/picture.h"
#include "rec/platform_error.h"

namespace pelmora::rec {

// The x264 preset the writer encodes with: the fastest that keeps the 8x8 transform, so the
// stream stays High profile.
inline constexpr const char* kEncoderPreset = "superfast";

// The average bit rate for a frame size: width x height x 3 bits per second, kept between
// 4,000,000 and 40,000,000.
int64_t averageBitRate(int64_t width, int64_t height);

// Ends the libraries' logging: the helper writes nothing on standard error. Idempotent.
void silenceLibraryLogs();

// The duration of a written movie as the media library reads it back, in seconds; nullopt
// when the file cannot be read as a movie.
std::optional<double> movieDuration(const std::string& path);

struct WriterOptions {
  // Frames that wait for the encoder; zero: 4. The input is ready while one more fits.
  size_t queue_frames = 0;
};

// The file a writer made, told apart from whatever its path names later.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileID&, const FileID&) = default;
};

// Writes one MP4 file with one H.264 video track from NV12 frames given in real time.
//
// The session starts at the first frame given (even when that frame is then dropped); each
// frame's place in the movie is its time minus that start. Frames go into a small queue in
// front of an encoder thread that the writer owns; `append` never waits and drops a frame for
// which there is no room. `finish` can stretch the last picture up to a stop time, so a window
// that stopped changing still gives a movie as long as the recording; the movie lasts from
// the session start to `endPTS`.
//
// The movie is a fragmented MP4 written as it is recorded: a fragment goes to the file once it
// holds a second of the movie, so whatever ends the process, the file plays up to about two
// seconds before that. A key frame comes at least every two seconds of the movie.
//
class Writer {
 public:
  using Completion = std::function<void(std::optional<PlatformError>)>;

  // Creates the file (which must not exist yet; nothing at the path is followed or replaced)
  // and starts writing. Refuses sides outside 2...16384 and frame rates outside 1...1000
  // ("writer cannot add input"). Library and system errors keep their domain, code and text.
  static std::expected<std::unique_ptr<Writer>, PlatformError> Make(const std::string& path,
                                                                    int64_t width, int64_t height,
                                                                    int64_t fps,
                                                                    WriterOptions options = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // True while the queue has room, and for good once the encoder has failed (appends are then
  // dropped), so nobody waits for it forever.
  bool readyForMoreMediaData() const;

  // Gives one frame: appended when its picture has the writer's size, its time is later than
  // the last appended frame's and the input is ready; otherwise counted as dropped.
  void append(const Frame& frame);

  // The frames' clock has reached `t` without a new picture. When the last picture in the
  // movie is a second old, it is shown again at `t` (when there is room), so that the time
  // since reaches the file even while the window does not change. Nothing is counted.
  void advance(MediaTime t);

  // Ends the movie. When a picture is kept, `endAt` is valid and later than the last frame by
  // more than 1 ms and at most `maxHold` seconds, the last picture lasts up to `endAt` and the
  // movie ends there; otherwise it ends at the last frame. The completion is called once: with
  // "no frames" before `finish` returns when no frame was ever given (the file is then
  // removed), otherwise on the encoder thread when the file is written, with the first error
  // of the encoder or the file, or "status 3" when no frame reached the file.
  void finish(MediaTime endAt, double maxHold, Completion completion);

  int64_t appended() const { return appended_; }
  int64_t dropped() const { return dropped_; }
  // Where the movie ends: its last frame, or the stop time it is held to; invalid when no frame
  // was appended.
  MediaTime endPTS() const { return endPTS_; }

  // The file this writer made.
  FileID file() const;
  // The size of that file once the completion reported it written; 0 before.
  int64_t fileBytes() const;

  struct Encoder;

 private:
  Writer(std::unique_ptr<Encoder> encoder, int width, int height, WriterOptions options);
  struct Job {
    std::shared_ptr<const Picture> picture;
    int64_t tick;
  };
  bool push(Job job);
  void run();
  void finishOnThread();
  void stopThread();

  std::unique_ptr<Encoder> enc_;
  const int width_;
  const int height_;
  const WriterOptions options_;

  // Fields of the serial context.
  bool started_ = false;
  MediaTime start_;
  // The last frame in the movie: the last appended one, or its picture shown again by
  // `advance`.
  MediaTime lastPTS_;
  int64_t lastTick_ = -1;
  std::optional<Frame> lastSB_;
  MediaTime endPTS_;
  int64_t appended_ = 0;
  int64_t dropped_ = 0;

  // Shared with the encoder thread.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::optional<PlatformError> failed_;
  bool finishing_ = false;
  bool cancelled_ = false;
  std::optional<int64_t> endTick_;
  Completion completion_;

  std::thread thread_;
};

}  // namespace pelmora::rec
