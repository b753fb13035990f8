#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rec/capture.h"
#include "rec/x11_display.h"

namespace pelmora::rec {

// A capture of one X11 window: the window is redirected with Composite, and on a thread of the
// stream's, every minimum frame interval, its pixmap is read through XShm when XDamage saw it
// change since the last frame, converted from BGRA to NV12 with libyuv (scaled to the stream's
// size when the window has another) and delivered as a complete frame. A tick without damage
// gives an idle frame, one while the window is not viewable a suspended frame, and one whose
// pixels cannot be read a blank frame. At most `queueDepth` frames are in flight (delivered
// and not yet released); a tick finding them all out skips its frame. Frames are stamped with
// their tick's time on the host clock (CLOCK_MONOTONIC), a whole number of frame intervals
// after the first. A window that is destroyed stops the stream with an error to the delegate.
//
// THREAD SAFETY: addStreamOutput, startCapture and stopCapture from one thread.
class X11Stream : public Stream {
 public:
  X11Stream(Window window, StreamConfiguration config, std::shared_ptr<StreamDelegate> delegate);
  ~X11Stream() override;

  std::optional<PlatformError> addStreamOutput(std::shared_ptr<StreamOutput> output,
                                               std::shared_ptr<SerialQueue> queue) override;
  std::optional<PlatformError> startCapture() override;
  std::optional<PlatformError> stopCapture() override;

  // Frames the stream skipped because all were in flight.
  int64_t skippedForTesting() const { return skipped_.load(); }

 private:
  void run();
  // One tick, its frame stamped `now`; false once the window is gone.
  bool tick(MediaTime now);
  bool grab(const XWindowAttributes& a);
  bool attachShm(const XWindowAttributes& a);
  void deliver(int64_t status, std::shared_ptr<const Picture> picture, MediaTime pts,
               std::shared_ptr<const void> hold);
  void releaseImage();
  void release();

  const Window window_;
  const StreamConfiguration config_;
  std::shared_ptr<StreamDelegate> delegate_;
  std::shared_ptr<StreamOutput> output_;
  std::shared_ptr<SerialQueue> queue_;

  // Used by the capture thread only while it runs.
  std::unique_ptr<XConnection> x_;
  Damage damage_ = 0;
  int damage_event_ = 0;
  bool use_shm_ = false;
  bool damaged_ = true;
  bool pixmap_stale_ = true;
  Pixmap pixmap_ = 0;
  int width_ = 0;
  int height_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  std::vector<uint8_t> scaled_;
  std::shared_ptr<PicturePool> pool_;

  std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<int64_t> skipped_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pelmora::rec
