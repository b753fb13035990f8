#pragma once

// The window rules that read the window server: which windows are browser windows, how a
// window is described in the output lines, how much of it is covered and whether it is on
// screen now, raising it, the visibility check before a capture, and a window's pixel scale.
// Every call reads the window server afresh; nothing is kept between calls.

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "rec/capture.h"
#include "rec/output.h"
#include "rec/stop_signal.h"

namespace pelmora::rec {

// A window more than this many percent covered cannot be seen.
inline constexpr int kVisibleCoverLimit = 94;

// The browser windows of the content, in its order: a browser's bundle identifier, layer 0,
// and both sides of the frame above 200 points.
std::vector<ShareableWindow> browserWindows(const ShareableContent& content);

// The window description of the output lines; `on_screen` and `covered_pct` read now.
Json::Object describe(CaptureLayer& layer, const ShareableWindow& window);

// Percent of the frame covered by the windows in front of the window; -1 when the window list
// cannot be read.
int coveredNow(CaptureLayer& layer, uint32_t windowID, const Rect& frame);

// Whether the window server shows the window now; false when it cannot tell.
bool onScreenNow(CaptureLayer& layer, uint32_t windowID);

// Brings the first window of the application whose title contains the marker to the front:
// unminimised, raised, made the main window of the front application. True when the raise
// itself was taken; false without a pid, without Accessibility or without such a window.
bool raiseWindow(CaptureLayer& layer, int32_t pid, std::string_view marker);

struct Visibility {
  bool raised = false;
  int covered = -1;
  bool onScreen = false;
  // Covered more than the limit, or not on screen; a cover that cannot be measured (-1)
  // does not hide.
  bool hidden() const { return covered > kVisibleCoverLimit || !onScreen; }
};

// With `raise`: raises the window, waits `settle` on the stop signal (a stop ends the wait
// early), then measures. Without: measures at once. Blocks the calling task during the wait.
Visibility ensureVisible(CaptureLayer& layer, const ShareableWindow& window,
                         std::string_view marker, bool raise, StopSignal& stop,
                         base::Duration settle = std::chrono::milliseconds(300));

// The pixels per point of the screen under the rectangle's centre; the main screen's when no
// screen holds it, and 2 when there is no screen at all.
double screenScale(CaptureLayer& layer, const Rect& rect);

// A coordinate as an integer, truncated toward zero (0 when not finite, saturating).
int64_t truncatePoint(double v);

}  // namespace pelmora::rec
