#pragma once

// The window server as the recording helper reaches it: the shareable windows, the window list
// relative to one window, raising a window, the screens, and a capture stream of one window.
// The window rules and the record flow use only this interface, so they run the same over the
// X11 layer and over the fake layer of the tests.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rec/media_time.h"
#include "rec/picture.h"
#include "rec/platform_error.h"
#include "rec/windows.h"

namespace pelmora::rec {

class SerialQueue;

// The application that owns a window.
struct RunningApplication {
  std::optional<std::string> bundleIdentifier;
  int32_t processID = 0;
};

// One window of the shareable content.
struct ShareableWindow {
  uint32_t windowID = 0;
  std::optional<std::string> title;
  Rect frame;  // global points, origin at the top left of the primary screen
  int64_t windowLayer = 0;
  std::optional<RunningApplication> owningApplication;
};

struct ShareableContent {
  std::vector<ShareableWindow> windows;
};

// Layers of windows that are not ordinary application windows (those are on layer 0).
inline constexpr int64_t kDockLayer = 20;
inline constexpr int64_t kNotificationLayer = 21;
inline constexpr int64_t kPopUpLayer = 101;  // windows the window manager never sees
inline constexpr int64_t kDesktopLayer = -2147483623;

// Option bits of the window list relative to a window.
inline constexpr uint32_t kListOnScreenAboveWindow = 2;
inline constexpr uint32_t kListIncludingWindow = 8;
inline constexpr uint32_t kListExcludeDesktopElements = 16;

// A window of an application as Accessibility sees it.
struct AXWindow {
  uint32_t windowID = 0;
  std::optional<std::string> title;  // nullopt when the title cannot be read as text
};

// A screen: its frame in global points with the origin at the bottom left of the primary
// screen, y growing upwards, and its pixels per point.
struct Screen {
  Rect frame;
  double backingScaleFactor = 1.0;
};

// The pixel format of captured frames: '420v', 8-bit 4:2:0 bi-planar, video range.
inline constexpr uint32_t kPixelFormat420v = 875704438;

struct StreamConfiguration {
  int64_t width = 0;
  int64_t height = 0;
  MediaTime minimumFrameInterval;  // 1/fps
  bool showsCursor = false;
  int queueDepth = 8;  // frames in flight at most
  uint32_t pixelFormat = kPixelFormat420v;
};

enum class StreamOutputType { kScreen, kAudio };

// Frame statuses a stream reports.
inline constexpr int64_t kFrameComplete = 0;   // a new picture
inline constexpr int64_t kFrameIdle = 1;       // nothing changed since the last frame
inline constexpr int64_t kFrameBlank = 2;      // the window's content could not be read
inline constexpr int64_t kFrameSuspended = 3;  // the window is not on screen
inline constexpr int64_t kFrameStarted = 4;
inline constexpr int64_t kFrameStopped = 5;

// One frame a stream delivers. Only complete frames carry a picture.
struct SampleBuffer {
  bool valid = true;
  // The frame's status; nullopt when the buffer carries none.
  std::optional<int64_t> status;
  MediaTime pts;  // on the host clock (hostTimeNow)
  MediaTime duration;
  std::shared_ptr<const Picture> picture;
  // Keeps the frame counted as in flight while the buffer lives.
  std::shared_ptr<const void> hold;
};

// Receives a stream's frames, on the queue it was added with.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void didOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) = 0;
};

// Hears of a stream that stopped on its own error; called on a thread of the stream's.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void didStopWithError(const PlatformError& error) = 0;
};

// A capture of one window. Calls come from one thread: add the output, start, stop.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::optional<PlatformError> addStreamOutput(std::shared_ptr<StreamOutput> output,
                                                       std::shared_ptr<SerialQueue> queue) = 0;
  virtual std::optional<PlatformError> startCapture() = 0;
  // Stops delivering frames; once it returns no output call is still to come from the
  // stream (jobs already on the output's queue still run).
  virtual std::optional<PlatformError> stopCapture() = 0;
};

// THREAD SAFETY: implementations may be called from any one thread at a time.
class CaptureLayer {
 public:
  virtual ~CaptureLayer() = default;

  // Every top-level window, on screen or not, front to back.
  virtual std::expected<ShareableContent, PlatformError> shareableContent() = 0;
  // The window list relative to a window, by option bits; nullopt when the window server
  // gives nothing.
  virtual std::optional<std::vector<WindowListEntry>> windowList(uint32_t options,
                                                                 uint32_t windowID) = 0;

  // Accessibility.
  virtual bool accessibilityTrusted() = 0;
  // The windows of the application with that process id, front to back; nullopt when they
  // cannot be read.
  virtual std::optional<std::vector<AXWindow>> applicationWindows(int32_t pid) = 0;
  // Brings a minimised (or hidden) window back.
  virtual void unminimize(uint32_t windowID) = 0;
  // Raises the window above its siblings; true when the window server took it.
  virtual bool raise(uint32_t windowID) = 0;
  // Makes the window the main window and its application the front one.
  virtual void activate(uint32_t windowID) = 0;

  // The screens, the primary one first.
  virtual std::vector<Screen> screens() = 0;
  // The screen of the window in front, or nullopt when there is none.
  virtual std::optional<Screen> mainScreen() = 0;

  // A stream of one window's content, not yet started.
  virtual std::expected<std::unique_ptr<Stream>, PlatformError> makeStream(
      const ShareableWindow& window, const StreamConfiguration& config,
      std::shared_ptr<StreamDelegate> delegate) = 0;
};

}  // namespace pelmora::rec
