// The X11 capture layer on a real display (label x11, under Xvfb without a window manager;
// the window-manager paths are in x11_e2e_test.cpp). Skipped without DISPLAY.
#include "rec/x11_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "internal/testkit/wait.h"
#include "rec/serial_queue.h"
#include "rec/visibility.h"
#include "rec/x11_test_display.h"
// Last: Xlib's macros must not reach the headers above.
#include "rec/x11_stream.h"

namespace pelmora::rec {
namespace {

using Spec = TestDisplay::WindowSpec;

class X11LayerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
    x = std::make_unique<TestDisplay>();
    layer = makeX11Layer();
  }
  void TearDown() override {
    if (x) {
      for (unsigned long w : made) x->destroy(w);
    }
  }
  unsigned long make(Spec s) {
    made.push_back(x->create(s));
    return made.back();
  }
  const ShareableWindow* find(const ShareableContent& c, unsigned long id) {
    for (const auto& w : c.windows) {
      if (w.windowID == id) return &w;
    }
    return nullptr;
  }

  std::unique_ptr<TestDisplay> x;
  std::unique_ptr<CaptureLayer> layer;
  std::vector<unsigned long> made;
};

TEST_F(X11LayerTest, ShareableWindowsWithTitleClassPidAndLayer) {
  const auto chrome = make({.x = 10,
                            .y = 20,
                            .w = 500,
                            .h = 400,
                            .cls = "Google-chrome",
                            .netName = "Docs — MARK",
                            .wmName = "old",
                            .pid = 4242});
  const auto latin = make({.cls = "Chromium", .wmName = "Caf\xe9"});
  const auto broken = make({.netName = std::string("A\xff\xfe"
                                                   "B"),
                            .map = false});
  const auto nameless = make({.cls = "Naver-whale", .pid = 7});
  const auto dock = make({.type = "_NET_WM_WINDOW_TYPE_DOCK"});
  const auto note = make({.type = "_NET_WM_WINDOW_TYPE_NOTIFICATION"});
  const auto desktop = make({.type = "_NET_WM_WINDOW_TYPE_DESKTOP"});
  const auto menu = make({.overrideRedirect = true});

  auto content = layer->shareableContent();
  ASSERT_TRUE(content) << content.error().description;
  const ShareableContent& c = *content;

  const ShareableWindow* w = find(c, chrome);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "Docs — MARK");
  EXPECT_EQ(w->frame.x, 10);
  EXPECT_EQ(w->frame.y, 20);
  EXPECT_EQ(w->frame.width, 500);
  EXPECT_EQ(w->frame.height, 400);
  EXPECT_EQ(w->windowLayer, 0);
  ASSERT_TRUE(w->owningApplication);
  EXPECT_EQ(w->owningApplication->bundleIdentifier, "com.google.Chrome");
  EXPECT_EQ(w->owningApplication->processID, 4242);

  w = find(c, latin);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "Café");
  ASSERT_TRUE(w->owningApplication);
  EXPECT_EQ(w->owningApplication->bundleIdentifier, std::nullopt);
  EXPECT_EQ(w->owningApplication->processID, 0);

  // Unmapped windows are shareable too; a window without WM_CLASS has no owner.
  w = find(c, broken);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "A\uFFFD\uFFFDB");
  EXPECT_FALSE(w->owningApplication);

  w = find(c, nameless);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, std::nullopt);
  EXPECT_EQ(w->owningApplication->bundleIdentifier, "com.naver.Whale");

  EXPECT_EQ(find(c, dock)->windowLayer, kDockLayer);
  EXPECT_EQ(find(c, note)->windowLayer, kNotificationLayer);
  EXPECT_EQ(find(c, desktop)->windowLayer, kDesktopLayer);
  EXPECT_EQ(find(c, menu)->windowLayer, kPopUpLayer);

  // Front to back: the window made last comes first.
  auto at = [&](unsigned long id) { return find(c, id) - c.windows.data(); };
  EXPECT_LT(at(menu), at(desktop));
  EXPECT_LT(at(latin), at(chrome));

  // Of those, the windows of Chrome and Whale are browser windows.
  std::vector<uint32_t> browsers;
  for (const auto& b : browserWindows(c)) {
    if (std::find(made.begin(), made.end(), b.windowID) != made.end())
      browsers.push_back(b.windowID);
  }
  EXPECT_EQ(browsers, (std::vector<uint32_t>{static_cast<uint32_t>(nameless),
                                             static_cast<uint32_t>(chrome)}));
}

TEST_F(X11LayerTest, TheWindowListAboveAWindowAndOfItself) {
  make({.x = 0, .y = 0, .w = 1000, .h = 1000});  // below
  const auto target = make({.x = 100, .y = 100, .w = 400, .h = 300, .cls = "Google-chrome"});
  make({.x = 100, .y = 100, .w = 200, .h = 300, .opacity = 0.5});
  make({.x = 0, .y = 0, .w = 1000, .h = 1000, .map = false});
  make({.x = 0, .y = 0, .w = 1000, .h = 1000, .type = "_NET_WM_WINDOW_TYPE_DESKTOP"});

  auto above = layer->windowList(kListOnScreenAboveWindow | kListExcludeDesktopElements, target);
  ASSERT_TRUE(above);
  ASSERT_EQ(above->size(), 1u);
  EXPECT_EQ(above->at(0).bounds->x, 100);
  EXPECT_EQ(above->at(0).bounds->width, 200);
  EXPECT_EQ(above->at(0).layer, 0);
  EXPECT_NEAR(*above->at(0).alpha, 0.5, 1e-6);
  EXPECT_EQ(coveredNow(*layer, target, {100, 100, 400, 300}), 50);
  // Without leaving out the desktop's elements, the desktop window counts as in front.
  EXPECT_EQ(layer->windowList(kListOnScreenAboveWindow, target)->size(), 2u);

  auto self = layer->windowList(kListIncludingWindow, target);
  ASSERT_TRUE(self);
  ASSERT_EQ(self->size(), 1u);
  EXPECT_EQ(self->at(0).on_screen, true);
  EXPECT_EQ(self->at(0).bounds->width, 400);
  EXPECT_EQ(self->at(0).alpha, std::nullopt);
  x->unmap(target);
  EXPECT_FALSE(onScreenNow(*layer, target));
  x->destroy(target);
  EXPECT_EQ(layer->windowList(kListIncludingWindow, target), std::nullopt);
  EXPECT_EQ(coveredNow(*layer, target, {100, 100, 400, 300}), -1);
}

TEST_F(X11LayerTest, RaiseWithoutAWindowManager) {
  const auto target = make({.x = 50,
                            .y = 50,
                            .w = 400,
                            .h = 300,
                            .cls = "Google-chrome",
                            .netName = "Docs MARK-r",
                            .pid = 777,
                            .states = {"_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_ABOVE"},
                            .map = false});
  make({.netName = "Other", .pid = 777});
  const auto cover = make({.x = 0, .y = 0, .w = 800, .h = 800});

  auto windows = layer->applicationWindows(777);
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ(windows->at(0).title, "Other");  // front first
  EXPECT_EQ(windows->at(1).windowID, target);

  EXPECT_TRUE(layer->accessibilityTrusted());
  EXPECT_TRUE(raiseWindow(*layer, 777, "MARK-r"));
  EXPECT_TRUE(x->viewable(target));
  EXPECT_EQ(x->states(target), std::vector<std::string>{"_NET_WM_STATE_ABOVE"});
  const auto order = x->stacking();
  EXPECT_GT(std::find(order.begin(), order.end(), target) - order.begin(),
            std::find(order.begin(), order.end(), cover) - order.begin());
  EXPECT_EQ(x->inputFocus(), target);
  EXPECT_EQ(coveredNow(*layer, target, {50, 50, 400, 300}), 0);

  x->destroy(target);
  made.erase(std::find(made.begin(), made.end(), target));
  EXPECT_FALSE(layer->raise(target));
}

TEST_F(X11LayerTest, ScreensFromRandR) {
  auto screens = layer->screens();
  ASSERT_FALSE(screens.empty());
  EXPECT_EQ(screens[0].frame.x, 0);
  EXPECT_EQ(screens[0].frame.y, 0);
  EXPECT_EQ(screens[0].frame.width, x->rootWidth());
  EXPECT_EQ(screens[0].frame.height, x->rootHeight());
  EXPECT_EQ(screens[0].backingScaleFactor, 1.0);
  ASSERT_TRUE(layer->mainScreen());
  EXPECT_EQ(layer->mainScreen()->frame.width, screens[0].frame.width);
  EXPECT_EQ(screenScale(*layer, {10, 10, 100, 100}), 1.0);
}

// Collects what a stream delivers; `keep` keeps every buffer, so none is ever released.
class Collect : public StreamOutput {
 public:
  explicit Collect(bool keep = false) : keep_(keep) {}
  void didOutputSampleBuffer(const SampleBuffer& b, StreamOutputType) override {
    std::lock_guard lk(mu_);
    statuses_.push_back(b.status.value_or(-1));
    if (b.status == kFrameComplete) last_ = b.picture;
    if (keep_) kept_.push_back(b);
  }
  std::vector<int64_t> statuses() {
    std::lock_guard lk(mu_);
    return statuses_;
  }
  size_t count(int64_t status) {
    auto s = statuses();
    return static_cast<size_t>(std::count(s.begin(), s.end(), status));
  }
  std::shared_ptr<const Picture> last() {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  bool keep_;
  std::mutex mu_;
  std::vector<int64_t> statuses_;
  std::shared_ptr<const Picture> last_;
  std::vector<SampleBuffer> kept_;
};

class Errors : public StreamDelegate {
 public:
  void didStopWithError(const PlatformError& e) override {
    std::lock_guard lk(mu_);
    errors_.push_back(e.description);
  }
  std::vector<std::string> errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> errors_;
};

StreamConfiguration config(int64_t w, int64_t h, int queueDepth = 8) {
  StreamConfiguration c;
  c.width = w;
  c.height = h;
  c.minimumFrameInterval = MediaTime(1, 60);
  c.queueDepth = queueDepth;
  return c;
}

// The luma and the chroma pair at the picture's centre.
std::array<int, 3> centre(const Picture& p) {
  const int x = p.width() / 2 & ~1;
  const int y = p.height() / 2 & ~1;
  return {p.luma()[y * p.lumaStride() + x], p.chroma()[y / 2 * p.chromaStride() + x],
          p.chroma()[y / 2 * p.chromaStride() + x + 1]};
}

testing::AssertionResult near(std::array<int, 3> got, std::array<int, 3> want) {
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::abs(got[i] - want[i]) > 3) {
      return testing::AssertionFailure() << "got " << got[0] << " " << got[1] << " " << got[2];
    }
  }
  return testing::AssertionSuccess();
}

TEST_F(X11LayerTest, AStreamDeliversTheWindowsPixelsByStatus) {
  const auto target = make({.x = 0, .y = 0, .w = 320, .h = 240, .rgb = 0xff0000});
  make({.x = 0, .y = 0, .w = 640, .h = 480, .rgb = 0x0000ff});  // a cover
  auto out = std::make_shared<Collect>();
  auto errors = std::make_shared<Errors>();
  auto queue = std::make_shared<SerialQueue>("frames");
  auto stream = layer->makeStream(ShareableWindow{.windowID = static_cast<uint32_t>(target)},
                                  config(320, 240), errors);
  ASSERT_TRUE(stream);
  ASSERT_EQ((*stream)->addStreamOutput(out, queue), std::nullopt);
  ASSERT_EQ((*stream)->startCapture(), std::nullopt);

  // Covered by a blue window, the capture still has the window's own red (BT.601, video range).
  ASSERT_TRUE(testkit::Eventually([&] { return out->last() != nullptr; }));
  EXPECT_TRUE(near(centre(*out->last()), {81, 90, 240}));
  // Nothing changes: idle frames.
  ASSERT_TRUE(testkit::Eventually([&] { return out->count(kFrameIdle) >= 5; }));
  const size_t complete = out->count(kFrameComplete);
  x->fill(target, 0x00ff00);
  ASSERT_TRUE(testkit::Eventually([&] { return out->count(kFrameComplete) > complete; }));
  ASSERT_TRUE(testkit::Eventually([&] { return std::abs(centre(*out->last())[0] - 145) <= 3; }));
  x->unmap(target);
  ASSERT_TRUE(testkit::Eventually([&] { return out->count(kFrameSuspended) >= 3; }));
  x->map(target);
  x->fill(target, 0xffffff);
  ASSERT_TRUE(testkit::Eventually([&] { return centre(*out->last())[0] >= 232; }));

  x->destroy(target);
  made.erase(std::find(made.begin(), made.end(), target));
  ASSERT_TRUE(testkit::Eventually([&] { return !errors->errors().empty(); }));
  EXPECT_EQ(errors->errors(), std::vector<std::string>{"the captured window was closed"});
  EXPECT_EQ((*stream)->stopCapture(), std::nullopt);
}

TEST_F(X11LayerTest, AStreamScalesToItsSizeAndKeepsAtMostItsDepthInFlight) {
  const auto target = make({.x = 0, .y = 0, .w = 333, .h = 222, .rgb = 0x808080});
  auto out = std::make_shared<Collect>(true);
  auto queue = std::make_shared<SerialQueue>("frames");
  auto made = layer->makeStream(ShareableWindow{.windowID = static_cast<uint32_t>(target)},
                                config(160, 100, 8), std::make_shared<Errors>());
  ASSERT_TRUE(made);
  auto* stream = dynamic_cast<X11Stream*>(made->get());
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(stream->addStreamOutput(out, queue), std::nullopt);
  ASSERT_EQ(stream->startCapture(), std::nullopt);
  // Every buffer is kept: after eight the stream skips its ticks.
  ASSERT_TRUE(testkit::Eventually([&] { return stream->skippedForTesting() >= 3; }));
  EXPECT_EQ(out->statuses().size(), 8u);
  ASSERT_NE(out->last(), nullptr);
  EXPECT_EQ(out->last()->width(), 160);
  EXPECT_EQ(out->last()->height(), 100);
  EXPECT_EQ(stream->stopCapture(), std::nullopt);
}

TEST_F(X11LayerTest, AStreamOfAWindowThatIsGone) {
  auto stream = layer->makeStream(ShareableWindow{.windowID = 0x7fffff0}, config(64, 64),
                                  std::make_shared<Errors>());
  ASSERT_TRUE(stream);
  ASSERT_EQ((*stream)->addStreamOutput(std::make_shared<Collect>(),
                                       std::make_shared<SerialQueue>("frames")),
            std::nullopt);
  auto err = (*stream)->startCapture();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->description, "the window is gone");
}

}  // namespace
}  // namespace pelmora::rec
