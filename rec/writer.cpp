#include "rec/writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "internal/base/thread.h"

namespace pelmora::rec {

namespace {

// Frames are placed on a 90 kHz timeline, the usual one of video in MP4.
constexpr int32_t kTimescale = 90000;
// A fragment goes to the file once it holds this much of the movie: what a killed recording
// loses.
constexpr int64_t kFragmentTicks = kTimescale;
// The longest stretch of the movie without a key frame.
constexpr int64_t kKeyFrameTicks = 2 * kTimescale;
constexpr size_t kDefaultQueue = 4;
constexpr int kIOBuffer = 1 << 16;

PlatformError avError(std::string_view domain, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return PlatformError{std::string(domain), code, text};
}

// One encoder thread for each started megapixel: a 1280 x 800 window encodes fastest and
// cheapest on one thread (slices across threads cost more processor time than they save), while
// a large one needs several to keep up with 60 frames a second.
int encoderThreads(int64_t width, int64_t height) {
  const int64_t pixels = width * height;
  const int64_t wanted = (pixels + 1'048'575) / 1'048'576;
  const int64_t cores = std::max<int64_t>(1, std::thread::hardware_concurrency());
  return static_cast<int>(std::clamp<int64_t>(wanted, 1, cores));
}

PlatformError posixError(int err) { return PlatformError{"posix", err, std::strerror(err)}; }

}  // namespace

int64_t averageBitRate(int64_t width, int64_t height) {
  int64_t r = 0;
  if (__builtin_mul_overflow(width, height, &r) || __builtin_mul_overflow(r, int64_t{3}, &r)) {
    r = std::numeric_limits<int64_t>::max();
  }
  if (r >= 40'000'000) r = 40'000'000;
  if (r <= 4'000'000) r = 4'000'000;
  return r;
}

void silenceLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback([](void*, int, const char*, va_list) {});
  });
}

std::optional<double> movieDuration(const std::string& path) {
  silenceLibraryLogs();
  AVFormatContext* fc = nullptr;
  if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  std::optional<double> out;
  if (avformat_find_stream_info(fc, nullptr) >= 0 && fc->duration != AV_NOPTS_VALUE) {
    out = static_cast<double>(fc->duration) / AV_TIME_BASE;
  }
  avformat_close_input(&fc);
  return out;
}

// The library state of one file. Made by Writer::Make; afterwards touched only by the encoder
// thread (or, once that thread has ended, by the writer's own calls).
struct Writer::Encoder {
  std::string path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  AVFormatContext* oc = nullptr;
  AVCodecContext* cc = nullptr;
  AVStream* st = nullptr;
  // The last packet from the encoder, written once the next one (or the end) gives its
  // duration.
  AVPacket* pending = nullptr;
  AVPacket* pkt = nullptr;
  int64_t written = 0;
  // Where the fragment being gathered begins, in codec ticks; none before its first sample.
  std::optional<int64_t> fragmentStart;
  // The time of the last key frame, in codec ticks.
  std::optional<int64_t> lastKey;
  // The file's size once it is closed.
  std::atomic<int64_t> bytes{0};

  ~Encoder() {
    av_packet_free(&pending);
    av_packet_free(&pkt);
    avcodec_free_context(&cc);
    if (oc != nullptr) {
      if (oc->pb != nullptr) {
        av_freep(&oc->pb->buffer);
        avio_context_free(&oc->pb);
      }
      avformat_free_context(oc);
    }
    if (fd >= 0) ::close(fd);
  }

  static int writeFile(void* opaque, uint8_t* buf, int size) {
    auto* e = static_cast<Encoder*>(opaque);
    int done = 0;
    while (done < size) {
      ssize_t n = ::write(e->fd, buf + done, static_cast<size_t>(size - done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return AVERROR(errno);
      }
      done += static_cast<int>(n);
    }
    return size;
  }

  static int64_t seekFile(void* opaque, int64_t offset, int whence) {
    auto* e = static_cast<Encoder*>(opaque);
    if (whence == AVSEEK_SIZE) {
      struct stat sb {};
      if (::fstat(e->fd, &sb) != 0) return AVERROR(errno);
      return sb.st_size;
    }
    off_t r = ::lseek(e->fd, offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : r;
  }

  // Removes the file, if the path still names the one this writer made.
  void removeFile() {
    struct stat sb {};
    if (::lstat(path.c_str(), &sb) == 0 && sb.st_dev == dev && sb.st_ino == ino) {
      ::unlink(path.c_str());
    }
  }

  // Writes the held packet with the given duration (in codec ticks), and sends the fragment to
  // the file once it holds a second. A sample lasts one tick at least: the muxer would give a
  // zero duration a whole frame, and the movie would run past its end.
  std::optional<PlatformError> writePending(int64_t duration) {
    if (pending == nullptr || pending->size == 0) return std::nullopt;
    pending->duration = duration < 1 ? 1 : duration;
    const int64_t begins = pending->dts;
    const int64_t ends = pending->dts + pending->duration;
    pending->stream_index = st->index;
    av_packet_rescale_ts(pending, cc->time_base, st->time_base);
    int r = av_write_frame(oc, pending);
    av_packet_unref(pending);
    if (r < 0) return avError("libavformat", r);
    ++written;
    if (!fragmentStart) fragmentStart = begins;
    if (ends - *fragmentStart < kFragmentTicks) return std::nullopt;
    fragmentStart.reset();
    return flushFragment();
  }

  // Writes the gathered fragment and hands it to the system at once, so it is in the file
  // whatever happens to the process next.
  std::optional<PlatformError> flushFragment() {
    int r = av_write_frame(oc, nullptr);
    if (r < 0) return avError("libavformat", r);
    avio_flush(oc->pb);
    if (oc->pb->error < 0) return avError("libavformat", oc->pb->error);
    return std::nullopt;
  }

  // Takes every packet the encoder has ready and writes all but the newest.
  std::optional<PlatformError> drain() {
    for (;;) {
      int r = avcodec_receive_packet(cc, pkt);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return std::nullopt;
      if (r < 0) return avError("libavcodec", r);
      if (pkt->flags & AV_PKT_FLAG_KEY) lastKey = pkt->pts;
      if (pending->size > 0) {
        if (auto err = writePending(pkt->dts - pending->dts)) {
          av_packet_unref(pkt);
          return err;
        }
      }
      av_packet_move_ref(pending, pkt);
    }
  }

  std::optional<PlatformError> encode(const std::shared_ptr<const Picture>& picture, int64_t tick) {
    AVFrame* f = av_frame_alloc();
    if (f == nullptr) return avError("libavcodec", AVERROR(ENOMEM));
    // The encoder reads the picture where it lies; the buffer keeps it alive as long as the
    // encoder holds the frame.
    auto* keep = new std::shared_ptr<const Picture>(picture);
    const size_t bytes = static_cast<size_t>(picture->lumaStride()) *
                         static_cast<size_t>(picture->height() + picture->chromaHeight());
    f->buf[0] = av_buffer_create(
        const_cast<uint8_t*>(picture->luma()), bytes,
        [](void* opaque, uint8_t*) { delete static_cast<std::shared_ptr<const Picture>*>(opaque); },
        keep, AV_BUFFER_FLAG_READONLY);
    if (f->buf[0] == nullptr) {
      delete keep;
      av_frame_free(&f);
      return avError("libavcodec", AVERROR(ENOMEM));
    }
    f->format = AV_PIX_FMT_NV12;
    f->width = picture->width();
    f->height = picture->height();
    f->color_range = AVCOL_RANGE_MPEG;
    f->data[0] = const_cast<uint8_t*>(picture->luma());
    f->linesize[0] = picture->lumaStride();
    f->data[1] = const_cast<uint8_t*>(picture->chroma());
    f->linesize[1] = picture->chromaStride();
    f->pts = tick;
    // The encoder's own key frame interval counts frames, and only changed frames come: a
    // window that changes now and then would go long without one.
    if (!lastKey || tick - *lastKey >= kKeyFrameTicks) f->pict_type = AV_PICTURE_TYPE_I;
    int r = avcodec_send_frame(cc, f);
    av_frame_free(&f);
    if (r < 0) return avError("libavcodec", r);
    return drain();
  }

  // Flushes the encoder, writes the last packet so the movie ends at `endTick` (or at that
  // packet) and closes the file.
  std::optional<PlatformError> close(std::optional<int64_t> endTick) {
    int r = avcodec_send_frame(cc, nullptr);
    if (r < 0 && r != AVERROR_EOF) return avError("libavcodec", r);
    if (auto err = drain()) return err;
    if (pending->size > 0) {
      const int64_t last = pending->pts;
      if (auto err = writePending(endTick ? *endTick - last : 0)) return err;
    }
    if (written == 0) return std::nullopt;
    r = av_write_trailer(oc);
    if (r < 0) return avError("libavformat", r);
    avio_flush(oc->pb);
    if (oc->pb->error < 0) return avError("libavformat", oc->pb->error);
    struct stat sb {};
    if (::fstat(fd, &sb) == 0) bytes = static_cast<int64_t>(sb.st_size);
    int fdToClose = fd;
    fd = -1;
    if (::close(fdToClose) != 0 && errno != EINTR) return posixError(errno);
    return std::nullopt;
  }
};

std::expected<std::unique_ptr<Writer>, PlatformError> Writer::Make(const std::string& path,
                                                                   int64_t width, int64_t height,
                                                                   int64_t fps,
                                                                   WriterOptions options) {
  silenceLibraryLogs();
  auto inRange = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  if (!inRange(width, 2, 16384) || !inRange(height, 2, 16384) || !inRange(fps, 1, 1000)) {
    return std::unexpected(ownError("writer cannot add input"));
  }
  auto enc = std::make_unique<Encoder>();
  enc->path = path;

  // The file must be new: nothing already at the path is replaced, and a link there is not
  // followed.
  enc->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (enc->fd < 0) return std::unexpected(posixError(errno));
  struct stat sb {};
  if (::fstat(enc->fd, &sb) == 0) {
    enc->dev = sb.st_dev;
    enc->ino = sb.st_ino;
  }
  // From here on a failure removes the file it made.
  auto fail = [&enc](PlatformError err) {
    enc->removeFile();
    return std::unexpected(std::move(err));
  };

  int r = avformat_alloc_output_context2(&enc->oc, nullptr, "mp4", nullptr);
  if (r < 0 || enc->oc == nullptr) return fail(avError("libavformat", r < 0 ? r : AVERROR_BUG));
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return fail(avError("libavcodec", AVERROR_ENCODER_NOT_FOUND));
  enc->cc = avcodec_alloc_context3(codec);
  enc->pkt = av_packet_alloc();
  enc->pending = av_packet_alloc();
  if (enc->cc == nullptr || enc->pkt == nullptr || enc->pending == nullptr) {
    return fail(avError("libavcodec", AVERROR(ENOMEM)));
  }
  AVCodecContext* cc = enc->cc;
  cc->width = static_cast<int>(width);
  cc->height = static_cast<int>(height);
  cc->pix_fmt = AV_PIX_FMT_NV12;
  cc->color_range = AVCOL_RANGE_MPEG;
  cc->time_base = AVRational{1, kTimescale};
  cc->framerate = AVRational{static_cast<int>(fps), 1};
  cc->bit_rate = averageBitRate(width, height);
  cc->gop_size = static_cast<int>(fps * 2);
  cc->max_b_frames = 0;
  cc->thread_count = encoderThreads(width, height);
  if (enc->oc->oformat->flags & AVFMT_GLOBALHEADER) cc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(cc->priv_data, "preset", kEncoderPreset, 0);
  av_opt_set(cc->priv_data, "tune", "zerolatency", 0);
  av_opt_set(cc->priv_data, "profile", "high", 0);
  r = avcodec_open2(cc, codec, nullptr);
  if (r < 0) return fail(avError("libavcodec", r));

  enc->st = avformat_new_stream(enc->oc, nullptr);
  if (enc->st == nullptr) return fail(avError("libavformat", AVERROR(ENOMEM)));
  enc->st->time_base = cc->time_base;
  enc->st->avg_frame_rate = cc->framerate;
  r = avcodec_parameters_from_context(enc->st->codecpar, cc);
  if (r < 0) return fail(avError("libavcodec", r));

  auto* buf = static_cast<unsigned char*>(av_malloc(kIOBuffer));
  if (buf == nullptr) return fail(avError("libavformat", AVERROR(ENOMEM)));
  enc->oc->pb = avio_alloc_context(buf, kIOBuffer, 1, enc.get(), nullptr, &Encoder::writeFile,
                                   &Encoder::seekFile);
  if (enc->oc->pb == nullptr) {
    av_free(buf);
    return fail(avError("libavformat", AVERROR(ENOMEM)));
  }
  enc->oc->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Fragmented: the movie's header goes out with the first fragment (so a first frame later than
  // the session start gets its place), each fragment when the writer says so, and a file that
  // is never finished still plays up to its last fragment.
  AVDictionary* muxerOptions = nullptr;
  av_dict_set(&muxerOptions, "movflags", "+empty_moov+delay_moov+default_base_moof+frag_custom", 0);
  r = avformat_write_header(enc->oc, &muxerOptions);
  av_dict_free(&muxerOptions);
  if (r < 0) return fail(avError("libavformat", r));

  std::unique_ptr<Writer> w(
      new Writer(std::move(enc), static_cast<int>(width), static_cast<int>(height), options));
  try {
    w->thread_ = base::StartThread([raw = w.get()] { raw->run(); });
  } catch (const std::system_error&) {
    w->enc_->removeFile();
    return std::unexpected(ownError("startWriting failed"));
  }
  return w;
}

Writer::Writer(std::unique_ptr<Encoder> encoder, int width, int height, WriterOptions options)
    : enc_(std::move(encoder)), width_(width), height_(height), options_(options) {}

Writer::~Writer() { stopThread(); }

void Writer::stopThread() {
  {
    std::lock_guard lk(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Writer::readyForMoreMediaData() const {
  std::lock_guard lk(mu_);
  if (failed_) return true;
  const size_t cap = options_.queue_frames == 0 ? kDefaultQueue : options_.queue_frames;
  return !finishing_ && queue_.size() < cap;
}

bool Writer::push(Job job) {
  {
    std::lock_guard lk(mu_);
    const size_t cap = options_.queue_frames == 0 ? kDefaultQueue : options_.queue_frames;
    if (failed_ || finishing_ || cancelled_ || queue_.size() >= cap) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_all();
  return true;
}

void Writer::append(const Frame& frame) {
  const MediaTime t = frame.pts;
  // No session can start at an invalid time.
  if (!t.valid()) {
    ++dropped_;
    return;
  }
  if (!started_) {
    start_ = t;
    started_ = true;
  }
  int64_t tick = 0;
  // A frame must fit the track and come after the last one; an earlier or equal time would
  // make the whole file fail.
  const bool fits = frame.picture != nullptr && frame.picture->width() == width_ &&
                    frame.picture->height() == height_ && (t - start_).rescale(kTimescale, tick) &&
                    tick >= 0 && tick > lastTick_;
  if (fits && push(Job{frame.picture, tick})) {
    ++appended_;
    lastPTS_ = t;
    lastTick_ = tick;
    lastSB_ = frame;
  } else {
    ++dropped_;
  }
}

void Writer::advance(MediaTime t) {
  if (!started_ || !lastSB_ || !t.valid()) return;
  int64_t tick = 0;
  if (!(t - start_).rescale(kTimescale, tick) || tick - lastTick_ < kFragmentTicks) return;
  if (push(Job{lastSB_->picture, tick})) {
    lastPTS_ = t;
    lastTick_ = tick;
  }
}

void Writer::finish(MediaTime endAt, double maxHold, Completion completion) {
  if (!started_) {
    // Cancelled: the encoder is stopped and the partly written file goes.
    stopThread();
    enc_->removeFile();
    completion(ownError("no frames"));
    return;
  }
  endPTS_ = lastPTS_;
  if (lastSB_ && lastPTS_.valid() && endAt.valid() && endAt > lastPTS_) {
    const double gap = (endAt - lastPTS_).seconds();
    int64_t tick = 0;
    // The last sample is stretched to the stop; no picture is added.
    if (gap > 0.001 && gap <= maxHold && (endAt - start_).rescale(kTimescale, tick) &&
        tick > lastTick_) {
      endPTS_ = endAt;
    }
  }
  lastSB_.reset();
  std::optional<int64_t> endTick;
  int64_t t = 0;
  if (endPTS_.valid() && (endPTS_ - start_).rescale(kTimescale, t)) endTick = t;
  {
    std::lock_guard lk(mu_);
    finishing_ = true;
    endTick_ = endTick;
    completion_ = std::move(completion);
  }
  cv_.notify_all();
}

FileID Writer::file() const { return FileID{enc_->dev, enc_->ino}; }

int64_t Writer::fileBytes() const { return enc_->bytes; }

void Writer::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return cancelled_ || finishing_ || !queue_.empty(); });
      if (cancelled_) return;
      if (queue_.empty()) break;  // finishing, everything given is encoded
      job = std::move(queue_.front());
      queue_.pop_front();
      if (failed_) continue;
    }
    if (auto err = enc_->encode(job.picture, job.tick)) {
      std::lock_guard lk(mu_);
      failed_ = std::move(err);
      queue_.clear();
    }
  }
  finishOnThread();
}

void Writer::finishOnThread() {
  std::optional<PlatformError> result;
  std::optional<int64_t> endTick;
  Completion done;
  {
    std::lock_guard lk(mu_);
    result = failed_;
    endTick = endTick_;
    done = std::move(completion_);
  }
  if (!result) result = enc_->close(endTick);
  // Nothing reached the file: writing ended in the failed state.
  if (!result && enc_->written == 0) result = ownError("status 3");
  if (done) done(std::move(result));
}

}  // namespace pelmora::rec
