#include "rec/windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace pelmora::rec {
namespace {

constexpr Rect kTarget{184, 30, 1280, 800};
constexpr Rect kFullScreen{0, 0, 2560, 1440};

TEST(CoveredPercentTest, WindowsAboveTheTarget) {
  struct Case {
    const char* name;
    Rect frame;
    std::vector<WinInfo> above;
    int want;
  };
  const Case cases[] = {
      {"nothing above", kTarget, {}, 0},
      {"Notification Centre, layer 21", kTarget, {WinInfo(21, 1, kFullScreen)}, 0},
      {"Dock, layer 20", kTarget, {WinInfo(20, 1, kFullScreen)}, 0},
      {"menu bar, layer 24", kTarget, {WinInfo(24, 1, {0, 0, 2560, 30})}, 0},
      {"negative layer", kTarget, {WinInfo(-1, 1, kFullScreen)}, 0},
      {"transparent window", kTarget, {WinInfo(0, 0.0, kFullScreen)}, 0},
      {"alpha exactly 0.05", kTarget, {WinInfo(0, 0.05, kFullScreen)}, 0},
      {"alpha 0.06", kTarget, {WinInfo(0, 0.06, kFullScreen)}, 100},
      {"larger window at the same origin", kTarget, {WinInfo(0, 1, {184, 30, 1440, 900})}, 100},
      {"left half", kTarget, {WinInfo(0, 1, {184, 30, 640, 800})}, 50},
      {"left half under a layer-21 window",
       kTarget,
       {WinInfo(21, 1, kFullScreen), WinInfo(0, 1, {184, 30, 640, 800})},
       50},
      {"left half given with negative width", kTarget, {WinInfo(0, 1, {824, 830, -640, -800})}, 50},
      {"overlapping windows count once",
       kTarget,
       {WinInfo(0, 1, {184, 30, 640, 800}), WinInfo(0, 1, {184, 30, 640, 800})},
       50},
      {"one column of 30 points", kTarget, {WinInfo(0, 1, {184, 30, 25.6, 800})}, 2},
      {"target of width 0", {184, 30, 0, 800}, {WinInfo(0, 1, kFullScreen)}, 0},
      {"target of height 0", {184, 30, 1280, 0}, {WinInfo(0, 1, kFullScreen)}, 0},
      {"target of negative width", {184, 30, -1280, 800}, {WinInfo(0, 1, kFullScreen)}, 0},
      {"window beside the target", kTarget, {WinInfo(0, 1, {1464, 30, 500, 800})}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(coveredPercent(c.frame, c.above), c.want) << c.name;
}

// On a 1000 x 300 frame at the origin the sample points fall on whole numbers: columns at
// x = 20 i + 10, rows at y = 10 j + 5.
TEST(CoveredPercentTest, EdgesFollowThePointInRectangleRule) {
  constexpr Rect frame{0, 0, 1000, 300};
  // Ends exactly at the first column's x: that column is not covered.
  EXPECT_EQ(coveredPercent(frame, {WinInfo(0, 1, {0, 0, 10, 300})}), 0);
  // Starts exactly there: every point is covered.
  EXPECT_EQ(coveredPercent(frame, {WinInfo(0, 1, {10, 5, 990, 295})}), 100);
  // Ends exactly at the last row's y.
  EXPECT_EQ(coveredPercent(frame, {WinInfo(0, 1, {0, 0, 1000, 295})}), 96);
}

// The hidden limit: 1,424 covered points are 94 %, 1,425 are 95 %.
TEST(CoveredPercentTest, RoundsDownAtTheHiddenLimit) {
  // Columns 0 to 46 of the target (47 x 30 points): sample x of column 47 is 1400.
  const WinInfo columns(0, 1, {184, 30, 1216, 800});
  // Rows of column 47: sample y of row j is 30 + 800 (j + 0.5) / 30, so rows 13, 14 and 15 lie
  // at 390, 416.7 and 443.3.
  const WinInfo rows14(0, 1, {1400, 30, 1, 370});
  const WinInfo rows15(0, 1, {1400, 30, 1, 388});
  EXPECT_EQ(coveredPercent(kTarget, {columns, rows14}), 94);
  EXPECT_EQ(coveredPercent(kTarget, {columns, rows15}), 95);
}

TEST(WinInfosTest, KeepsEntriesWithBoundsAndFillsLayerAndAlpha) {
  const std::vector<WindowListEntry> list = {
      {.bounds = Rect{1, 2, 3, 4}, .layer = 21, .alpha = 0.5},
      {.layer = 0, .alpha = 1.0},  // no bounds: left out
      {.bounds = Rect{5, 6, 7, 8}},
  };
  const auto infos = winInfos(list);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].layer(), 21);
  EXPECT_EQ(infos[0].alpha(), 0.5);
  EXPECT_EQ(infos[0].rect().x, 1);
  EXPECT_EQ(infos[0].rect().height, 4);
  EXPECT_EQ(infos[1].layer(), 0);
  EXPECT_EQ(infos[1].alpha(), 1.0);
  EXPECT_EQ(infos[1].rect().width, 7);
}

TEST(FitH264Test, Sizes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t w, h;
    Size want;
  };
  const Case cases[] = {
      {2560, 1600, {2560, 1600}},
      {1441, 901, {1440, 900}},
      {5120, 2830, {4096, 2264}},
      {2000, 5000, {920, 2304}},
      {100000, 3, {4096, 2}},
      {4096, 2304, {4096, 2304}},
      {4097, 2304, {4096, 2302}},
      {1, 1, {2, 2}},
      {3, 3, {2, 2}},
      {4, 4, {4, 4}},
      {5000, 0, {5000, 2}},
      {0, 0, {2, 2}},
      {-7, 9, {2, 8}},
      {3, -1, {2, 2}},
      {kMax, kMax, {2304, 2304}},
      {kMin, 5, {2, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitH264(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
}

TEST(FitH264Test, ScaledSizesFitEvenAndKeepTheirShape) {
  for (int64_t w : {201, 1441, 3000, 4097, 5120, 7680, 9999, 20000}) {
    for (int64_t h : {201, 901, 2000, 2305, 2830, 4320, 12345}) {
      const Size s = fitH264(w, h);
      EXPECT_EQ(s.w % 2, 0);
      EXPECT_EQ(s.h % 2, 0);
      EXPECT_LE(s.w, h264Max.w);
      EXPECT_LE(s.h, h264Max.h);
      if (w > h264Max.w || h > h264Max.h) {
        // One factor for both sides: each is its side times that factor, less the rounding.
        const double k = std::min(4096.0 / w, 2304.0 / h);
        EXPECT_NEAR(static_cast<double>(s.w), w * k, 2.0) << w << "x" << h;
        EXPECT_NEAR(static_cast<double>(s.h), h * k, 2.0) << w << "x" << h;
        EXPECT_TRUE(s.w >= 4094 || s.h >= 2302) << w << "x" << h;
      }
    }
  }
}

TEST(BrowserBundleIDsTest, NineExactIdentifiers) {
  EXPECT_EQ(browserBundleIDs.size(), 9u);
  for (auto id : browserBundleIDs) EXPECT_TRUE(isBrowserBundleID(id)) << id;
  for (auto id : {"com.google.chrome", "com.apple.Safari", "", "com.naver.Whale ",
                  "org.mozilla.firefox", "com.microsoft.edgemac.beta"}) {
    EXPECT_FALSE(isBrowserBundleID(id)) << id;
  }
}

TEST(BundleIDForWindowClassTest, TheBrowsersClassesAndNothingElse) {
  const std::pair<const char*, const char*> known[] = {
      {"Google-chrome", "com.google.Chrome"},
      {"Google-chrome-beta", "com.google.Chrome.beta"},
      {"Google-chrome-unstable", "com.google.Chrome.dev"},
      {"Google-chrome-canary", "com.google.Chrome.canary"},
      {"Microsoft-edge", "com.microsoft.edgemac"},
      {"Microsoft-edge-beta", "com.microsoft.edgemac.Beta"},
      {"Microsoft-edge-dev", "com.microsoft.edgemac.Dev"},
      {"Microsoft-edge-canary", "com.microsoft.edgemac.Canary"},
      {"Naver-whale", "com.naver.Whale"},
  };
  for (const auto& [cls, id] : known) {
    EXPECT_EQ(bundleIDForWindowClass(cls), id) << cls;
    // Every browser of the table is one the helper records.
    EXPECT_TRUE(isBrowserBundleID(id)) << id;
  }
  for (auto cls : {"Chromium", "chromium", "google-chrome", "Google-Chrome", "Google-chrome ", "",
                   "Firefox", "Naver-whale-beta", "com.google.Chrome"}) {
    EXPECT_EQ(bundleIDForWindowClass(cls), std::nullopt) << cls;
  }
}

}  // namespace
}  // namespace pelmora::rec
