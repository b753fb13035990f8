#include "rec/x11_stream.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>

#include "internal/base/thread.h"
#include "rec/serial_queue.h"

namespace pelmora::rec {

namespace {

// Counts a frame as in flight for as long as it lives.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) { ++*n_; }
  ~InFlight() { --*n_; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> n_;
};

// A picture that keeps its frame in flight while anybody (the writer's queue, its kept last
// frame) still holds it.
struct HeldPicture {
  std::shared_ptr<Picture> picture;
  std::shared_ptr<const void> hold;
};

std::chrono::nanoseconds intervalOf(const MediaTime& t) {
  int64_t ns = 0;
  if (!t.rescale(1'000'000'000, ns) || ns <= 0) ns = 1'000'000'000 / 60;
  return std::chrono::nanoseconds(ns);
}

// Pixels as libyuv's ARGB reads them: 32 bits each, blue first in memory. An image read from a
// pixmap knows no visual, so the colour masks are the window's.
bool isBGRA(const XImage* im, const Visual* v) {
  return im->bits_per_pixel == 32 && im->byte_order == LSBFirst && v != nullptr &&
         v->red_mask == 0xff0000 && v->green_mask == 0xff00 && v->blue_mask == 0xff;
}

}  // namespace

X11Stream::X11Stream(Window window, StreamConfiguration config,
                     std::shared_ptr<StreamDelegate> delegate)
    : window_(window), config_(config), delegate_(std::move(delegate)) {}

X11Stream::~X11Stream() { stopCapture(); }

std::optional<PlatformError> X11Stream::addStreamOutput(std::shared_ptr<StreamOutput> output,
                                                        std::shared_ptr<SerialQueue> queue) {
  if (!output || !queue) return ownError("no stream output");
  output_ = std::move(output);
  queue_ = std::move(queue);
  return std::nullopt;
}

std::optional<PlatformError> X11Stream::startCapture() {
  if (thread_.joinable() || x_) return ownError("the capture has already started");
  if (!output_) return ownError("no stream output");
  pool_ = PicturePool::Make(config_.width, config_.height);
  if (!pool_) return ownError("no picture of the stream's size can be made");
  auto c = XConnection::Open();
  if (!c) return c.error();
  x_ = std::move(*c);
  Display* d = x_->display();
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 2;
  if (XCompositeQueryExtension(d, &event, &error) == 0 ||
      XCompositeQueryVersion(d, &major, &minor) == 0) {
    release();
    return ownError("the display has no Composite extension");
  }
  if (XDamageQueryExtension(d, &damage_event_, &error) == 0) {
    release();
    return ownError("the display has no Damage extension");
  }
  use_shm_ = XShmQueryExtension(d) != 0;
  xprop::errorTrap trap(d);
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, window_, &a) == 0) {
    release();
    return ownError("the window is gone");
  }
  // Redirected, the window keeps all of its pixels in a pixmap of its own, also where other
  // windows cover it.
  XCompositeRedirectWindow(d, window_, CompositeRedirectAutomatic);
  damage_ = XDamageCreate(d, window_, XDamageReportNonEmpty);
  if (trap.sync() != 0) {
    release();
    return ownError("the window cannot be captured");
  }
  thread_ = base::StartThread([this] { run(); });
  ::pthread_setname_np(thread_.native_handle(), "pelmora-capture");
  return std::nullopt;
}

std::optional<PlatformError> X11Stream::stopCapture() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  release();
  return std::nullopt;
}

void X11Stream::run() {
  const auto interval = intervalOf(config_.minimumFrameInterval);
  const auto start = std::chrono::steady_clock::now();
  const MediaTime origin = hostTimeNow();
  auto next = start;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      if (cv_.wait_until(lk, next, [this] { return stopping_; })) return;
    }
    // A frame is stamped with its tick's time, not the moment it was read: frames sit on the
    // frame rate's grid as a display's refreshes do, however late a busy machine wakes the
    // thread, and two of them never come closer than a frame interval.
    const MediaTime stamp =
        origin + MediaTime(std::chrono::nanoseconds(next - start).count(), 1'000'000'000);
    if (!tick(stamp)) return;
    const auto now = std::chrono::steady_clock::now();
    // Ticks missed while a frame took long are skipped, not made up.
    do next += interval;
    while (next <= now);
  }
}

bool X11Stream::tick(MediaTime now) {
  Display* d = x_->display();
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == damage_event_ + XDamageNotify) damaged_ = true;
  }
  XWindowAttributes a{};
  {
    xprop::errorTrap trap(d);
    if (XGetWindowAttributes(d, window_, &a) == 0) {
      // The damage object went with the window.
      damage_ = 0;
      delegate_->didStopWithError(ownError("the captured window was closed"));
      return false;
    }
  }
  if (in_flight_->load() >= config_.queueDepth) {
    ++skipped_;
    return true;
  }
  auto hold = std::make_shared<const InFlight>(in_flight_);
  if (a.map_state != IsViewable) {
    // Unmapped, the window has no pixmap; it gets a new one when it comes back.
    pixmap_stale_ = true;
    damaged_ = true;
    deliver(kFrameSuspended, nullptr, now, std::move(hold));
    return true;
  }
  if (a.width != width_ || a.height != height_) {
    pixmap_stale_ = true;
    damaged_ = true;
  }
  if (!damaged_) {
    deliver(kFrameIdle, nullptr, now, std::move(hold));
    return true;
  }
  // Cleared before the read: what is drawn from here on damages the window again and comes
  // with the next tick.
  XDamageSubtract(d, damage_, None, None);
  damaged_ = false;
  std::shared_ptr<Picture> picture = grab(a) ? pool_->Take() : nullptr;
  if (!picture) {
    damaged_ = true;
    deliver(kFrameBlank, nullptr, now, std::move(hold));
    return true;
  }
  const uint8_t* src = reinterpret_cast<const uint8_t*>(image_->data);
  int stride = image_->bytes_per_line;
  const int w = pool_->width();
  const int h = pool_->height();
  if (width_ != w || height_ != h) {
    scaled_.resize(static_cast<size_t>(w) * h * 4);
    libyuv::ARGBScale(src, stride, width_, height_, scaled_.data(), w * 4, w, h,
                      libyuv::kFilterBilinear);
    src = scaled_.data();
    stride = w * 4;
  }
  libyuv::ARGBToNV12(src, stride, picture->luma(), picture->lumaStride(), picture->chroma(),
                     picture->chromaStride(), w, h);
  if (!use_shm_) releaseImage();
  auto held = std::make_shared<HeldPicture>(HeldPicture{std::move(picture), hold});
  std::shared_ptr<const Picture> shared(held, held->picture.get());
  deliver(kFrameComplete, std::move(shared), now, std::move(hold));
  return true;
}

bool X11Stream::grab(const XWindowAttributes& a) {
  Display* d = x_->display();
  if (pixmap_stale_) {
    xprop::errorTrap trap(d);
    if (pixmap_ != 0) XFreePixmap(d, pixmap_);
    releaseImage();
    pixmap_ = XCompositeNameWindowPixmap(d, window_);
    if (trap.sync() != 0) {
      pixmap_ = 0;
      return false;
    }
    pixmap_stale_ = false;
    width_ = a.width;
    height_ = a.height;
  }
  if (pixmap_ == 0 || width_ <= 0 || height_ <= 0) return false;
  // The pixmap holds the border too; the window's own pixels start inside it.
  const int inset = a.border_width;
  if (use_shm_ && image_ == nullptr && !attachShm(a)) {
    // A display that cannot share memory with us (a remote one) is read the slow way.
    use_shm_ = false;
  }
  xprop::errorTrap trap(d);
  if (use_shm_) {
    XShmGetImage(d, pixmap_, image_, inset, inset, AllPlanes);
  } else {
    releaseImage();
    image_ = XGetImage(d, pixmap_, inset, inset, static_cast<unsigned>(width_),
                       static_cast<unsigned>(height_), AllPlanes, ZPixmap);
  }
  if (trap.sync() != 0 || image_ == nullptr) {
    // The window changed size between the look and the read; the next tick reads it anew.
    pixmap_stale_ = true;
    return false;
  }
  return isBGRA(image_, a.visual);
}

bool X11Stream::attachShm(const XWindowAttributes& a) {
  Display* d = x_->display();
  image_ = XShmCreateImage(d, a.visual, static_cast<unsigned>(a.depth), ZPixmap, nullptr, &shm_,
                           static_cast<unsigned>(width_), static_cast<unsigned>(height_));
  if (image_ == nullptr) return false;
  const int id = ::shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * height_,
                          IPC_CREAT | 0600);
  if (id < 0) {
    XDestroyImage(image_);
    image_ = nullptr;
    return false;
  }
  void* at = ::shmat(id, nullptr, 0);
  bool ok = at != reinterpret_cast<void*>(-1);
  if (ok) {
    shm_.shmid = id;
    shm_.shmaddr = image_->data = static_cast<char*>(at);
    shm_.readOnly = False;
    xprop::errorTrap trap(d);
    XShmAttach(d, &shm_);
    ok = trap.sync() == 0;
  }
  // Marked for removal now, the segment goes when both sides have let go of it, also when the
  // helper ends without cleaning up.
  ::shmctl(id, IPC_RMID, nullptr);
  if (!ok) {
    if (at != reinterpret_cast<void*>(-1)) ::shmdt(at);
    shm_ = XShmSegmentInfo{};
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
  }
  return ok;
}

void X11Stream::deliver(int64_t status, std::shared_ptr<const Picture> picture, MediaTime pts,
                        std::shared_ptr<const void> hold) {
  SampleBuffer sb;
  sb.status = status;
  sb.pts = pts;
  sb.duration = config_.minimumFrameInterval;
  sb.picture = std::move(picture);
  sb.hold = std::move(hold);
  queue_->post([out = output_, sb = std::move(sb)] {
    out->didOutputSampleBuffer(sb, StreamOutputType::kScreen);
  });
}

void X11Stream::releaseImage() {
  if (image_ == nullptr) return;
  if (shm_.shmaddr != nullptr) {
    xprop::errorTrap trap(x_->display());
    XShmDetach(x_->display(), &shm_);
    trap.sync();
    ::shmdt(shm_.shmaddr);
    shm_ = XShmSegmentInfo{};
    // The memory was the segment's, not Xlib's.
    image_->data = nullptr;
  }
  XDestroyImage(image_);
  image_ = nullptr;
}

void X11Stream::release() {
  if (!x_) return;
  Display* d = x_->display();
  releaseImage();
  xprop::errorTrap trap(d);
  if (damage_ != 0) XDamageDestroy(d, damage_);
  damage_ = 0;
  if (pixmap_ != 0) XFreePixmap(d, pixmap_);
  pixmap_ = 0;
  XCompositeUnredirectWindow(d, window_, CompositeRedirectAutomatic);
  trap.sync();
  x_.reset();
}

}  // namespace pelmora::rec
