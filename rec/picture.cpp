#include "rec/picture.h"

#include <cstdlib>
#include <limits>
#include <new>

namespace pelmora::rec {

namespace {
constexpr int kAlign = 64;
// The largest side a picture may have; its bytes then still fit comfortably in size_t.
constexpr int64_t kMaxSide = 1 << 16;
}  // namespace

std::unique_ptr<Picture> Picture::Make(int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return nullptr;
  const int stride = (((width + 1) & ~1) + kAlign - 1) & ~(kAlign - 1);
  const size_t rows = static_cast<size_t>(height) + static_cast<size_t>((height + 1) / 2);
  void* data = std::aligned_alloc(kAlign, static_cast<size_t>(stride) * rows);
  if (data == nullptr) return nullptr;
  return std::unique_ptr<Picture>(new Picture(width, height, stride, static_cast<uint8_t*>(data)));
}

Picture::~Picture() { std::free(data_); }

std::shared_ptr<PicturePool> PicturePool::Make(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return nullptr;
  return std::shared_ptr<PicturePool>(
      new (std::nothrow) PicturePool(static_cast<int>(width), static_cast<int>(height)));
}

std::shared_ptr<Picture> PicturePool::Take() {
  std::unique_ptr<Picture> p;
  {
    std::lock_guard lk(free_->mu);
    if (!free_->pictures.empty()) {
      p = std::move(free_->pictures.back());
      free_->pictures.pop_back();
    }
  }
  if (!p) p = Picture::Make(width_, height_);
  if (!p) return nullptr;
  std::weak_ptr<Free> home = free_;
  return std::shared_ptr<Picture>(p.release(), [home](Picture* pic) {
    std::unique_ptr<Picture> owned(pic);
    if (auto free = home.lock()) {
      std::lock_guard lk(free->mu);
      free->pictures.push_back(std::move(owned));
    }
  });
}

std::optional<Frame> makeFrame(std::shared_ptr<const Picture> picture, MediaTime pts,
                               MediaTime duration) {
  if (picture == nullptr || !pts.valid() || !duration.valid()) return std::nullopt;
  return Frame{std::move(picture), pts, duration};
}

}  // namespace pelmora::rec
