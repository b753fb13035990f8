#pragma once

// Frames as the capture hands them to the writer: NV12 pictures (420v: 8-bit 4:2:0, a luma
// plane and one interleaved CbCr plane, video range) with their times.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rec/media_time.h"

namespace pelmora::rec {

// One NV12 picture. The chroma plane has half the rows (rounded up); each row holds
// width rounded up to even bytes of interleaved Cb and Cr. Rows are 64-byte aligned.
// Thread-compatible; shared read-only once filled.
class Picture {
 public:
  // Fails (nullptr) when the memory cannot be had or the size is not positive.
  static std::unique_ptr<Picture> Make(int width, int height);
  ~Picture();
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  uint8_t* luma() { return data_; }
  const uint8_t* luma() const { return data_; }
  int lumaStride() const { return stride_; }
  uint8_t* chroma() { return data_ + static_cast<size_t>(stride_) * height_; }
  const uint8_t* chroma() const { return data_ + static_cast<size_t>(stride_) * height_; }
  int chromaStride() const { return stride_; }
  int chromaHeight() const { return (height_ + 1) / 2; }

 private:
  Picture(int width, int height, int stride, uint8_t* data)
      : width_(width), height_(height), stride_(stride), data_(data) {}
  int width_;
  int height_;
  int stride_;
  uint8_t* data_;
};

// Pictures of one size, reused: a picture goes back to the pool when its last reference goes,
// also after the pool itself is gone (it is then freed). Thread-safe.
class PicturePool {
 public:
  // nullptr when a side is not positive or beyond what a picture can have.
  static std::shared_ptr<PicturePool> Make(int64_t width, int64_t height);

  // A picture of the pool's size, its content whatever it held; nullptr when the memory
  // cannot be had.
  std::shared_ptr<Picture> Take();

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  struct Free {
    std::mutex mu;
    std::vector<std::unique_ptr<Picture>> pictures;
  };
  PicturePool(int width, int height)
      : width_(width), height_(height), free_(std::make_shared<Free>()) {}
  int width_;
  int height_;
  std::shared_ptr<Free> free_;
};

// One frame ("sample buffer"): a picture shown from `pts` for `duration`.
struct Frame {
  std::shared_ptr<const Picture> picture;
  MediaTime pts;
  MediaTime duration;
};

// A ready frame of the picture; nullopt without a picture or with an invalid time.
std::optional<Frame> makeFrame(std::shared_ptr<const Picture> picture, MediaTime pts,
                               MediaTime duration);

}  // namespace pelmora::rec
