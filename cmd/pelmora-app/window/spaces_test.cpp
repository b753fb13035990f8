#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "cmd/pelmora-app/window/relay_fixture_test.h"
#include "internal/base/json.h"
#include "internal/base/latch.h"
#include "internal/thumb/test_png.h"
#include "internal/thumb/thumb.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;

// A grey RGB screenshot.
std::string screenPNG(int width, int height) {
  thumb::testpng::PNGSpec s{.width = width, .height = height};
  s.data.assign(thumb::testpng::pngRowBytes(s) * height, 0x80);
  return thumb::testpng::writePNG(s);
}

class SpacesTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    // The thumbnails in process: the program loads the same code from its screen module.
    d_->thumbnail = [](std::string_view kind, std::string_view png) {
      return kind == "card" ? thumb::cardJPEG(png) : thumb::viewJPEG(png);
    };
    a_->snapScreen = [this](const base::Context& ctx) -> std::pair<std::string, std::string> {
      ++snaps_;
      if (ctx.Done()) return {"", "timeout"};
      if (onSnap_) onSnap_();
      return snapAnswer_;
    };
  }
  // Watches spaces with the window open; the service answers with its previews.
  void watch(bool previews) {
    service_->SetSpacePreviews(previews);
    const size_t states = callsStarting("emit:space").size();
    open_ = true;
    ASSERT_TRUE(a_->SpaceWatch(true));
    ASSERT_TRUE(waitCalls("emit:space", states + 1));
    std::lock_guard lk(a_->mu);
    ASSERT_EQ(a_->spacePreviews, previews);
  }
  void watchWithPreviews() { watch(true); }
  std::string lastSpaceWatch() {
    auto all = service_->WaitForFrames("space_watch", 1);
    return all.empty() ? "" : all.back().data;
  }

  std::atomic<int> snaps_{0};
  std::pair<std::string, std::string> snapAnswer_;
  std::function<void()> onSnap_;
};

TEST_F(SpacesTest, TheWatchFollowsThePageAndTheWindow) {
  EXPECT_FALSE(a_->SpaceWatch(true));  // no window
  barrier();
  EXPECT_TRUE(sent("space_watch").empty());

  open_ = true;
  ASSERT_TRUE(a_->SpaceWatch(true));
  EXPECT_EQ(lastSpaceWatch(), R"({"on":true,"t":"space_watch"})");
  ASSERT_TRUE(a_->SpaceWatch(false));
  barrier();
  EXPECT_EQ(sent("space_watch").back(), R"({"on":false,"t":"space_watch"})");

  // At every link-up while watching.
  ASSERT_TRUE(a_->SpaceWatch(true));
  a_->watchSpace();
  barrier();
  auto all = sent("space_watch");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3], R"({"on":true,"t":"space_watch"})");

  // The window closes: one `on` false, and the link-up sends nothing more.
  open_ = false;
  a_->unwatchSpace();
  ASSERT_EQ(service_->WaitForFrames("space_watch", 5).size(), 5u);
  EXPECT_EQ(sent("space_watch").back(), R"({"on":false,"t":"space_watch"})");
  a_->unwatchSpace();
  a_->watchSpace();
  barrier();
  EXPECT_EQ(sent("space_watch").size(), 5u);
}

TEST_F(SpacesTest, AWatchThatRacedWithTheClosingWindowGivesUp) {
  // The window closes between the watch's two looks. The hook outlives this body and other
  // tasks of the app (the permission loop) look too: it owns its flag and acts only on the
  // watch's own look.
  auto first = std::make_shared<std::atomic<bool>>(true);
  const auto watcher = std::this_thread::get_id();
  {
    std::lock_guard lk(a_->mu);
    a_->windowOpen = [this, first, watcher] {
      if (std::this_thread::get_id() == watcher && first->exchange(false)) {
        std::thread([this] { (void)a_->closeSpace(); }).join();
      }
      return true;
    };
  }
  EXPECT_FALSE(a_->SpaceWatch(true));
  barrier();
  EXPECT_TRUE(sent("space_watch").empty());
  std::lock_guard lk(a_->mu);
  EXPECT_FALSE(a_->spaceOn);
}

TEST_F(SpacesTest, ThePagesMessagesGoOnButNeverTheWatch) {
  open_ = true;
  EXPECT_FALSE(a_->SpaceSend(R"({"t":"space_watch","on":true})"));
  EXPECT_FALSE(a_->SpaceSend(R"({"t":"space_state"})"));
  EXPECT_FALSE(a_->SpaceSend("[1]"));
  EXPECT_TRUE(a_->SpaceSend(R"({"t":"space_tabs","deviceId":"b1"})"));
  open_ = false;
  EXPECT_FALSE(a_->SpaceSend(R"({"t":"space_front","deviceId":"b1"})"));
  barrier();
  EXPECT_TRUE(sent("space_watch").empty());
  EXPECT_TRUE(sent("space_state").empty());
  EXPECT_TRUE(sent("space_front").empty());
  EXPECT_EQ(sent("space_tabs"),
            (std::vector<std::string>{R"({"t":"space_tabs","deviceId":"b1"})"}));
}

TEST_F(SpacesTest, PreviewsComeFromTheServiceOnlyWhileWatching) {
  const std::string on = R"({"t":"space_state","previews":true})";
  auto previews = [&] {
    std::lock_guard lk(a_->mu);
    return a_->spacePreviews;
  };
  // Window closed: not even passed on. The link hands over one message at a time, so once the
  // next one reached the page, this one has been handled.
  ASSERT_TRUE(service_->Send(on));
  fromService(R"({"t":"quick_ready"})");
  EXPECT_TRUE(callsStarting("emit:space").empty());

  open_ = true;
  fromService(on, "space");  // not watching: passed on, previews unchanged
  EXPECT_FALSE(previews());
  watch(false);
  fromService(on, "space");
  EXPECT_TRUE(previews());
  fromService(R"({"t":"space_state"})", "space");
  EXPECT_FALSE(previews());
  fromService(on, "space");
  fromService(R"({"t":"space_thumb","previews":false})", "space");
  EXPECT_TRUE(previews());
  ASSERT_TRUE(a_->SpaceWatch(false));
  EXPECT_FALSE(previews());
  EXPECT_EQ(callsStarting("emit:space").front(), "emit:space:" + on);
  barrier();
  EXPECT_EQ(service_->SpaceWatches(), (std::vector<bool>{true, false}));
}

TEST_F(SpacesTest, AThumbnailAnswersTheLocalScreenOrWhyNot) {
  struct Case {
    std::string name;
    std::string kind;
    bool watch;  // the window open, spaces watched with previews on
    std::pair<std::string, std::string> snap;
    std::string error;  // "" for a picture
    int snaps;          // screenshots taken
  };
  const std::string png = screenPNG(1440, 900);
  const Case cases[] = {
      {"card", "card", true, {png, ""}, "", 1},
      {"view", "view", true, {png, ""}, "", 1},
      {"other kind", "Card", true, {png, ""}, "failed", 0},
      {"window closed", "card", false, {png, ""}, "failed", 0},
      {"busy", "card", true, {"", "busy"}, "busy", 1},
      {"timeout", "view", true, {"", "timeout"}, "timeout", 1},
      {"engine", "card", true, {"", "engine_failed"}, "failed", 1},
      {"not a picture", "card", true, {"PNG?", ""}, "failed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_ = false;
    a_->unwatchSpace();
    if (c.watch) watchWithPreviews();
    snapAnswer_ = c.snap;
    snaps_ = 0;
    auto doc = base::json::Document::Parse(a_->SpaceShot(c.kind));
    ASSERT_TRUE(doc);
    auto root = doc->Root();
    EXPECT_EQ(snaps_, c.snaps);
    if (c.error.empty()) {
      EXPECT_EQ(root.Member("ok")->Bool(), true);
      EXPECT_TRUE(root.Member("data")->StringOrEmpty().starts_with("data:image/jpeg;base64,"));
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch())
              .count();
      EXPECT_EQ(root.Member("at")->Int(), ms);
    } else {
      EXPECT_EQ(root.Member("ok")->Bool(), false);
      EXPECT_EQ(root.Member("error")->StringOrEmpty(), c.error);
    }
  }
}

TEST_F(SpacesTest, WithPreviewsOffNoScreenshotIsTaken) {
  watch(false);
  snapAnswer_ = {screenPNG(64, 40), ""};
  EXPECT_EQ(a_->SpaceShot("card"), R"({"error":"previews_off","ok":false})");
  EXPECT_EQ(snaps_, 0);

  // Switched off while the screenshot was taken.
  watchWithPreviews();
  onSnap_ = [this] { (void)a_->SpaceWatch(false); };
  EXPECT_EQ(a_->SpaceShot("view"), R"({"error":"previews_off","ok":false})");
  EXPECT_EQ(snaps_, 1);
}

TEST_F(SpacesTest, AScreenshotOverItsTimeIsATimeOut) {
  watchWithPreviews();
  a_->shotWait = 50ms;
  // A screenshot that never comes back on its own.
  a_->snapScreen = [](const base::Context& ctx) -> std::pair<std::string, std::string> {
    base::Latch never;
    (void)never.Wait(ctx);
    return {"", ctx.Done() ? "timeout" : "engine_failed"};
  };
  EXPECT_EQ(a_->SpaceShot("card"), R"({"error":"timeout","ok":false})");
}

TEST_F(SpacesTest, AFailureIsLoggedOnceUntilAnotherOrASuccess) {
  watchWithPreviews();
  const std::string png = screenPNG(320, 200);
  const std::pair<std::string, std::string> answers[] = {
      {"", "engine_failed"},
      {"", "engine_failed"},
      {"", "screen_denied"},
      {"x", ""},
      {"x", ""},
      {png, ""},
      {"", "screen_denied"},
  };
  for (const auto& ans : answers) {
    snapAnswer_ = ans;
    (void)a_->SpaceShot("card");
  }
  std::vector<std::string> shots;
  for (auto& line : logLines()) {
    if (line.starts_with("스페이스 화면 사진")) shots.push_back(line);
  }
  ASSERT_EQ(shots.size(), 4u);
  EXPECT_EQ(shots[0], "스페이스 화면 사진 못 찍음: engine_failed");
  EXPECT_EQ(shots[1], "스페이스 화면 사진 못 찍음: screen_denied");
  EXPECT_TRUE(shots[2].starts_with("스페이스 화면 사진 줄이기 실패: ")) << shots[2];
  EXPECT_EQ(shots[3], "스페이스 화면 사진 못 찍음: screen_denied");
}

}  // namespace
}  // namespace pelmora::cmd
