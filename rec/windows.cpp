#include "rec/windows.h"

#include <algorithm>
#include <cmath>

#include "internal/wmclass/wmclass.h"

namespace pelmora::rec {

namespace {
constexpr int kColumns = 50;
constexpr int kRows = 30;
constexpr int kPoints = kColumns * kRows;

// A side of a size that cannot be scaled: even, and 2 at the least.
int64_t evenSide(int64_t s) { return s > 2 ? (s & ~int64_t{1}) : 2; }
}  // namespace

std::vector<WinInfo> winInfos(const std::vector<WindowListEntry>& list) {
  std::vector<WinInfo> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    if (!e.bounds) continue;
    out.emplace_back(e.layer.value_or(0), e.alpha.value_or(1.0), *e.bounds);
  }
  return out;
}

int coveredPercent(const Rect& frame, const std::vector<WinInfo>& above) {
  std::vector<Rect> kept;
  for (const auto& w : above) {
    if (w.layer() == 0 && w.alpha() > 0.05) kept.push_back(w.rect());
  }
  if (!(frame.width > 0) || !(frame.height > 0)) return 0;
  const double minX = frame.minX();
  const double minY = frame.minY();
  int covered = 0;
  for (int i = 0; i < kColumns; ++i) {
    const double x = frame.width * (i + 0.5) / kColumns + minX;
    for (int j = 0; j < kRows; ++j) {
      const double y = frame.height * (j + 0.5) / kRows + minY;
      if (std::any_of(kept.begin(), kept.end(), [&](const Rect& r) { return r.contains(x, y); })) {
        ++covered;
      }
    }
  }
  return covered * 100 / kPoints;
}

Size fitH264(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return {evenSide(w), evenSide(h)};
  double k = 4096.0 / static_cast<double>(w);
  if (!(k < 1.0)) k = 1.0;
  const double kh = 2304.0 / static_cast<double>(h);
  if (kh < k) k = kh;
  auto W = static_cast<int64_t>(std::floor(static_cast<double>(w) * k));
  auto H = static_cast<int64_t>(std::floor(k * static_cast<double>(h)));
  W &= ~int64_t{1};
  H &= ~int64_t{1};
  return {W < 3 ? 2 : W, H < 3 ? 2 : H};
}

bool isBrowserBundleID(std::string_view id) {
  return std::find(browserBundleIDs.begin(), browserBundleIDs.end(), id) != browserBundleIDs.end();
}

std::optional<std::string_view> bundleIDForWindowClass(std::string_view windowClass) {
  return wmclass::BundleID(windowClass);
}

}  // namespace pelmora::rec
