#include "rec/visibility.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "rec/fake_layer.h"

namespace pelmora::rec {
namespace {

constexpr uint32_t kWindowID = 7;
constexpr uint32_t kAboveFlags = kListOnScreenAboveWindow | kListExcludeDesktopElements;

WindowListEntry entry(Rect r, std::optional<int64_t> layer = 0, std::optional<double> alpha = 1.0,
                      std::optional<bool> onScreen = true) {
  return WindowListEntry{r, layer, alpha, onScreen};
}

TEST(BrowserWindowsTest, BrowsersOnLayerZeroAbove200PointsInTheContentsOrder) {
  ShareableContent c;
  c.windows = {
      fakeWindow(1, "a", {0, 0, 201, 201}),
      fakeWindow(2, "exactly 200 wide", {0, 0, 200, 800}),
      fakeWindow(3, "exactly 200 high", {0, 0, 800, 200}),
      fakeWindow(4, "edge", {10, 10, 1000, 700}, "com.microsoft.edgemac"),
      fakeWindow(5, "popup", {0, 0, 800, 600}, "com.google.Chrome", 100, kPopUpLayer),
      fakeWindow(6, "dock", {0, 0, 800, 600}, "com.google.Chrome", 100, kDockLayer),
      fakeWindow(7, "chromium", {0, 0, 800, 600}, std::nullopt),
      fakeWindow(8, "firefox", {0, 0, 800, 600}, "org.mozilla.firefox"),
      fakeWindow(9, std::nullopt, {0, 0, 800, 600}, "com.naver.Whale"),
      fakeWindow(10, "negative size", {800, 600, -800, -600}),
  };
  // An owner without an identifier is no browser either.
  c.windows.push_back(fakeWindow(11, "no id", {0, 0, 800, 600}));
  c.windows.back().owningApplication->bundleIdentifier.reset();
  std::vector<uint32_t> ids;
  for (const auto& w : browserWindows(c)) ids.push_back(w.windowID);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 4, 9}));
}

TEST(DescribeTest, TheTenMembersReadNow) {
  FakeLayer layer;
  layer.lists[{kListIncludingWindow, kWindowID}] = {std::vector{entry({0, 0, 1, 1})}};
  layer.lists[{kAboveFlags, kWindowID}] = {std::vector{entry({-10.7, 30.9, 1000, 800})}};
  const auto w = fakeWindow(kWindowID, "Inbox — MARK", {-10.7, 30.9, 1280.99, 800.5},
                            "com.google.Chrome", 4242);
  const Json::Object d = describe(layer, w);
  EXPECT_EQ(*EncodeLine(d),
            R"({"app":"com.google.Chrome","covered_pct":78,"h":800,"id":7,"on_screen":true,)"
            R"("pid":4242,"title":"Inbox — MARK","w":1280,"x":-10,"y":30})");
  EXPECT_EQ(layer.calls(), (std::vector<std::string>{"list 8 7", "list 18 7"}));
}

TEST(DescribeTest, WithoutOwnerTitleOrWindowList) {
  FakeLayer layer;
  const auto w = fakeWindow(kWindowID, std::nullopt, {0, 0, 300, 300}, std::nullopt);
  EXPECT_EQ(*EncodeLine(describe(layer, w)),
            R"({"app":"","covered_pct":-1,"h":300,"id":7,"on_screen":false,"pid":0,"title":"",)"
            R"("w":300,"x":0,"y":0})");
  // A frame that is not a number cannot become an integer; it becomes 0.
  const auto odd = fakeWindow(kWindowID, "x", {std::nan(""), -1e300, INFINITY, 1e300});
  const Json::Object d = describe(layer, odd);
  EXPECT_EQ(d.at("x").integer(), 0);
  EXPECT_EQ(d.at("y").integer(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(d.at("w").integer(), 0);
  EXPECT_EQ(d.at("h").integer(), std::numeric_limits<int64_t>::max());
}

TEST(CoveredNowTest, FromTheWindowsInFront) {
  const Rect frame{184, 30, 1280, 800};
  struct Case {
    const char* name;
    FakeLayer::List list;
    int want;
  };
  const Case cases[] = {
      {"no list", std::nullopt, -1},
      {"nothing in front", std::vector<WindowListEntry>{}, 0},
      {"a larger window", std::vector{entry({184, 30, 1440, 900})}, 100},
      {"defaults: layer 0, opaque",
       std::vector{entry({184, 30, 640, 800}, std::nullopt, std::nullopt)}, 50},
      {"without bounds", std::vector{WindowListEntry{std::nullopt, 0, 1.0, true}}, 0},
      {"a pop-up", std::vector{entry({0, 0, 4000, 4000}, kPopUpLayer)}, 0},
      {"alpha 0.05", std::vector{entry({0, 0, 4000, 4000}, 0, 0.05)}, 0},
      {"alpha 0.06", std::vector{entry({0, 0, 4000, 4000}, 0, 0.06)}, 100},
  };
  for (const auto& c : cases) {
    FakeLayer layer;
    layer.lists[{kAboveFlags, kWindowID}] = {c.list};
    EXPECT_EQ(coveredNow(layer, kWindowID, frame), c.want) << c.name;
    EXPECT_EQ(layer.calls(), std::vector<std::string>{"list 18 7"}) << c.name;
  }
}

TEST(OnScreenNowTest, TheFirstEntrysFlag) {
  struct Case {
    const char* name;
    FakeLayer::List list;
    bool want;
  };
  const Case cases[] = {
      {"no list", std::nullopt, false},
      {"empty list", std::vector<WindowListEntry>{}, false},
      {"on screen", std::vector{entry({0, 0, 1, 1})}, true},
      {"off screen", std::vector{entry({0, 0, 1, 1}, 0, 1.0, false)}, false},
      {"flag missing", std::vector{entry({0, 0, 1, 1}, 0, 1.0, std::nullopt)}, false},
      {"only the first counts",
       std::vector{entry({0, 0, 1, 1}, 0, 1.0, false), entry({0, 0, 1, 1})}, false},
  };
  for (const auto& c : cases) {
    FakeLayer layer;
    layer.lists[{kListIncludingWindow, kWindowID}] = {c.list};
    EXPECT_EQ(onScreenNow(layer, kWindowID), c.want) << c.name;
  }
}

TEST(RaiseWindowTest, TheFirstWindowWhoseTitleHoldsTheMarker) {
  struct Case {
    const char* name;
    int32_t pid;
    bool trusted;
    std::optional<std::vector<AXWindow>> windows;
    bool taken;
    bool want;
    std::vector<std::string> calls;
  };
  const std::vector<AXWindow> windows{
      {1, std::nullopt}, {2, "Other"}, {3, "Docs — MARK"}, {4, "MARK again"}};
  const Case cases[] = {
      {"pid 0 touches nothing", 0, true, windows, true, false, {}},
      {"negative pid", -5, true, windows, true, false, {}},
      {"not trusted", 100, false, windows, true, false, {"ax"}},
      {"windows unreadable", 100, true, std::nullopt, true, false, {"ax", "windows 100"}},
      {"no title holds it",
       100,
       true,
       std::vector<AXWindow>{{2, "mark"}},
       true,
       false,
       {"ax", "windows 100"}},
      {"raised",
       100,
       true,
       windows,
       true,
       true,
       {"ax", "windows 100", "unminimize 3", "raise 3", "activate 3"}},
      {"raise refused",
       100,
       true,
       windows,
       false,
       false,
       {"ax", "windows 100", "unminimize 3", "raise 3", "activate 3"}},
  };
  for (const auto& c : cases) {
    FakeLayer layer;
    layer.trusted = c.trusted;
    layer.appWindows[100] = c.windows;
    layer.raiseTaken = c.taken;
    EXPECT_EQ(raiseWindow(layer, c.pid, "MARK"), c.want) << c.name;
    EXPECT_EQ(layer.calls(), c.calls) << c.name;
  }
}

class EnsureVisibleTest : public testing::Test {
 protected:
  EnsureVisibleTest() : thread_([this] { loop_.Run(); }) {}
  ~EnsureVisibleTest() override {
    loop_.Quit();
    thread_.join();
  }
  MainLoop loop_;

 private:
  std::thread thread_;
};

TEST_F(EnsureVisibleTest, RaisesWaitsThenMeasuresCoverFirst) {
  FakeLayer layer;
  layer.appWindows[100] = std::vector<AXWindow>{{kWindowID, "MARK"}};
  layer.lists[{kAboveFlags, kWindowID}] = {std::vector{entry({0, 0, 640, 800})}};
  layer.lists[{kListIncludingWindow, kWindowID}] = {std::vector{entry({0, 0, 1, 1})}};
  auto stop = StopSignal::Make(loop_);
  const auto w = fakeWindow(kWindowID, "MARK", {0, 0, 1280, 800});
  Visibility v = ensureVisible(layer, w, "MARK", true, *stop, std::chrono::milliseconds(1));
  EXPECT_TRUE(v.raised);
  EXPECT_EQ(v.covered, 50);
  EXPECT_TRUE(v.onScreen);
  EXPECT_FALSE(v.hidden());
  EXPECT_EQ(layer.calls(), (std::vector<std::string>{"ax", "windows 100", "unminimize 7", "raise 7",
                                                     "activate 7", "list 18 7", "list 8 7"}));

  FakeLayer quiet;
  v = ensureVisible(quiet, w, "MARK", false, *stop, std::chrono::hours(1));
  EXPECT_FALSE(v.raised);
  EXPECT_EQ(v.covered, -1);
  EXPECT_FALSE(v.onScreen);
  EXPECT_TRUE(v.hidden());
  EXPECT_EQ(quiet.calls(), (std::vector<std::string>{"list 18 7", "list 8 7"}));
}

TEST_F(EnsureVisibleTest, AStopCutsTheSettleShort) {
  FakeLayer layer;
  auto stop = StopSignal::Make(loop_);
  stop->fire("signal 2");
  // Without the stop this would wait an hour.
  Visibility v =
      ensureVisible(layer, fakeWindow(kWindowID, "MARK", {0, 0, 1280, 800}, "com.google.Chrome", 0),
                    "MARK", true, *stop, std::chrono::hours(1));
  EXPECT_FALSE(v.raised);
  EXPECT_EQ(layer.calls(), (std::vector<std::string>{"list 18 7", "list 8 7"}));
}

TEST(VisibilityTest, HiddenAbove94OrOffScreen) {
  EXPECT_FALSE((Visibility{false, 94, true}).hidden());
  EXPECT_TRUE((Visibility{false, 95, true}).hidden());
  EXPECT_FALSE((Visibility{false, -1, true}).hidden());
  EXPECT_TRUE((Visibility{false, 0, false}).hidden());
}

TEST(ScreenScaleTest, TheScreenUnderTheCentre) {
  // A primary screen of 1920 x 1080 and a second one above it (bottom-left origin: y 1080).
  const std::vector<Screen> two{{{0, 0, 1920, 1080}, 1.0}, {{0, 1080, 2560, 1440}, 2.0}};
  struct Case {
    const char* name;
    std::vector<Screen> screens;
    std::optional<Screen> main;
    Rect rect;
    double want;
  };
  const Case cases[] = {
      {"on the primary", two, std::nullopt, {100, 100, 800, 600}, 1.0},
      // Top-left origin: y -1000 lies above the primary screen.
      {"on the screen above", two, std::nullopt, {100, -1000, 800, 600}, 2.0},
      {"the centre decides", two, std::nullopt, {0, -200, 100, 500}, 1.0},
      {"nowhere: the main screen", two, Screen{{0, 0, 1, 1}, 3.0}, {5000, 5000, 10, 10}, 3.0},
      {"nowhere and no main screen", two, std::nullopt, {5000, 5000, 10, 10}, 2.0},
      {"no screens", {}, std::nullopt, {0, 0, 10, 10}, 2.0},
      // The primary's top edge is outside it: the centre at y 1080 (flipped: 0) is inside.
      {"the bottom edge belongs to the screen", two, std::nullopt, {0, 1070, 20, 20}, 1.0},
  };
  for (const auto& c : cases) {
    FakeLayer layer;
    layer.screenList = c.screens;
    layer.main = c.main;
    EXPECT_EQ(screenScale(layer, c.rect), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pelmora::rec
