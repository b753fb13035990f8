#include "rec/visibility.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace pelmora::rec {

std::vector<ShareableWindow> browserWindows(const ShareableContent& content) {
  std::vector<ShareableWindow> out;
  for (const auto& w : content.windows) {
    std::string_view id;
    if (w.owningApplication && w.owningApplication->bundleIdentifier) {
      id = *w.owningApplication->bundleIdentifier;
    }
    if (isBrowserBundleID(id) && w.windowLayer == 0 && w.frame.width > 200 &&
        w.frame.height > 200) {
      out.push_back(w);
    }
  }
  return out;
}

int64_t truncatePoint(double v) {
  if (!std::isfinite(v)) return 0;
  constexpr double kLimit = 9.2e18;  // below 2^63, so the conversion is defined
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

Json::Object describe(CaptureLayer& layer, const ShareableWindow& window) {
  std::string app;
  int64_t pid = 0;
  if (window.owningApplication) {
    app = window.owningApplication->bundleIdentifier.value_or("");
    pid = window.owningApplication->processID;
  }
  const bool onScreen = onScreenNow(layer, window.windowID);
  const int covered = coveredNow(layer, window.windowID, window.frame);
  return {
      {"id", static_cast<int64_t>(window.windowID)},
      {"title", window.title.value_or("")},
      {"app", app},
      {"pid", pid},
      {"x", truncatePoint(window.frame.minX())},
      {"y", truncatePoint(window.frame.minY())},
      {"w", truncatePoint(window.frame.width)},
      {"h", truncatePoint(window.frame.height)},
      {"on_screen", onScreen},
      {"covered_pct", covered},
  };
}

int coveredNow(CaptureLayer& layer, uint32_t windowID, const Rect& frame) {
  auto list = layer.windowList(kListOnScreenAboveWindow | kListExcludeDesktopElements, windowID);
  if (!list) return -1;
  return coveredPercent(frame, winInfos(*list));
}

bool onScreenNow(CaptureLayer& layer, uint32_t windowID) {
  auto list = layer.windowList(kListIncludingWindow, windowID);
  if (!list || list->empty()) return false;
  return list->front().on_screen.value_or(false);
}

bool raiseWindow(CaptureLayer& layer, int32_t pid, std::string_view marker) {
  if (pid <= 0 || !layer.accessibilityTrusted()) return false;
  auto windows = layer.applicationWindows(pid);
  if (!windows) return false;
  for (const auto& w : *windows) {
    if (!w.title || w.title->find(marker) == std::string::npos) continue;
    layer.unminimize(w.windowID);
    const bool raised = layer.raise(w.windowID);
    layer.activate(w.windowID);
    return raised;
  }
  return false;
}

Visibility ensureVisible(CaptureLayer& layer, const ShareableWindow& window,
                         std::string_view marker, bool raise, StopSignal& stop,
                         base::Duration settle) {
  Visibility v;
  if (raise) {
    const int32_t pid = window.owningApplication ? window.owningApplication->processID : 0;
    v.raised = raiseWindow(layer, pid, marker);
    stop.sleep(std::chrono::duration<double>(settle).count());
  }
  v.covered = coveredNow(layer, window.windowID, window.frame);
  v.onScreen = onScreenNow(layer, window.windowID);
  return v;
}

double screenScale(CaptureLayer& layer, const Rect& rect) {
  const std::vector<Screen> screens = layer.screens();
  const double primaryHeight =
      screens.empty() ? 0 : screens.front().frame.maxY() - screens.front().frame.minY();
  const double x = (rect.minX() + rect.maxX()) / 2;
  const double y = primaryHeight - (rect.minY() + rect.maxY()) / 2;
  for (const auto& s : screens) {
    if (s.frame.contains(x, y)) return s.backingScaleFactor;
  }
  if (auto main = layer.mainScreen()) return main->backingScaleFactor;
  return 2.0;
}

}  // namespace pelmora::rec
