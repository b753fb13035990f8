#pragma once

// The window rules that decide without the window server: which entries of the window list
// cover the target, how much of it they cover, and the frame size the encoder can take.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora::rec {

// A rectangle in global display points, origin at the top left, y growing downwards. The width
// and height may be negative; the edges are those of the normalised rectangle.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return width < 0 ? x + width : x; }
  double minY() const { return height < 0 ? y + height : y; }
  double maxX() const { return width < 0 ? x : x + width; }
  double maxY() const { return height < 0 ? y : y + height; }
  // The minimum edges belong to the rectangle, the maximum edges do not.
  bool contains(double px, double py) const {
    return px >= minX() && px < maxX() && py >= minY() && py < maxY();
  }
};

// One entry of the window list as the occlusion measure sees it.
class WinInfo {
 public:
  WinInfo(int64_t layer, double alpha, Rect rect) : layer_(layer), alpha_(alpha), rect_(rect) {}
  int64_t layer() const { return layer_; }
  double alpha() const { return alpha_; }
  const Rect& rect() const { return rect_; }

 private:
  int64_t layer_;
  double alpha_;
  Rect rect_;
};

// One entry of the window server's list as read: each member absent when the entry lacks it or
// it has another type.
struct WindowListEntry {
  std::optional<Rect> bounds;
  std::optional<int64_t> layer;
  std::optional<double> alpha;
  std::optional<bool> on_screen;
};

// The entries with bounds, in order: layer 0 and alpha 1.0 where the entry gives none.
std::vector<WinInfo> winInfos(const std::vector<WindowListEntry>& list);

// Percent (0 to 100, rounded down) of a 50 x 30 grid of points over `frame` that a window above
// covers; only opaque enough (alpha above 0.05) windows of layer 0 count.
int coveredPercent(const Rect& frame, const std::vector<WinInfo>& above);

struct Size {
  int64_t w = 0;
  int64_t h = 0;
  bool operator==(const Size&) const = default;
};

// The largest frame handed to the encoder: 256 x 144 macroblocks.
inline constexpr Size h264Max{4096, 2304};

// The frame size for the encoder: scaled down to fit h264Max keeping the aspect ratio, both
// sides even and at least 2.
Size fitH264(int64_t w, int64_t h);

// The browsers whose windows can be recorded, by application bundle identifier.
inline constexpr std::array<std::string_view, 9> browserBundleIDs{
    "com.google.Chrome",         "com.google.Chrome.beta",       "com.google.Chrome.dev",
    "com.google.Chrome.canary",  "com.microsoft.edgemac",        "com.microsoft.edgemac.Beta",
    "com.microsoft.edgemac.Dev", "com.microsoft.edgemac.Canary", "com.naver.Whale"};

bool isBrowserBundleID(std::string_view id);

// The bundle identifier of the application a window belongs to, from the class of the window
// (the second text of its WM_CLASS); nullopt for a class the table does not hold. Exact,
// case-sensitive.
std::optional<std::string_view> bundleIDForWindowClass(std::string_view windowClass);

}  // namespace pelmora::rec
