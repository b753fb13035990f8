// Real input end to end on a display (label x11, under Xvfb without a window manager): the
// built `pelmora-app run` with its X11 probes and clipboard, the bundle's stand-in automation
// engine acting on the display, two fixture apps' windows that record the keys, clicks and
// pastes they get, and the development service sending desktop calls.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/pelmora-app/app_e2e_fixture_test.h"
#include "internal/base/context.h"
#include "internal/proc/proc.h"
#include "internal/testkit/desktop_standins.h"
#include "internal/testkit/files.h"
#include "internal/testkit/wait.h"
#include "internal/xdesk/clipboard.h"
#include "internal/xdesk/fixture_display.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr std::string_view kToken = "tok-real-input";

class RealInputE2ETest : public AppE2ETest {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      GTEST_SKIP() << "no display (scripts/test runs these under Xvfb)";
    }
    display_ = display;
    fx_ = std::make_unique<xdesk::fixtureDisplay>();
    ASSERT_NO_FATAL_FAILURE(serve(kToken));
  }
  void TearDown() override {
    endApp();
    for (auto& f : fixtures_) f->Stop(SIGTERM, 2s);
    AppE2ETest::TearDown();
  }

  // A fixture app's window; its id.
  unsigned long fixture(const std::string& cls, const std::string& geometry,
                        const std::string& record) {
    proc::Spec spec{.path = XDESK_FIXTURE_APP,
                    .args = {"--class", cls, "--geometry", geometry, "--record", record},
                    .env = Strings{"DISPLAY=" + display_}};
    spec.err = proc::Output::kNull;
    auto c = proc::Child::Start(spec);
    EXPECT_TRUE(c) << base::ErrorText(c);
    if (!c) return 0;
    proc::Child& child = **c;
    fixtures_.push_back(std::move(*c));
    std::string id;
    auto [ctx, cancel] = base::WithTimeout({}, 30s);
    child.ReadLines(ctx, 100, [&](std::string_view line) {
      id = std::string(line);
      child.StopReading();
    });
    EXPECT_FALSE(id.empty()) << "the fixture window did not come up";
    return id.empty() ? 0 : std::stoul(id);
  }

  Strings recorded(const std::string& path) const {
    return testkit::Lines(testkit::ReadText(path).value_or(""));
  }
  // Waits until the record file holds `want` as its last lines.
  bool recordEndsWith(const std::string& path, const Strings& want) const {
    return testkit::Eventually(
        [&] {
          Strings got = recorded(path);
          return got.size() >= want.size() &&
                 std::equal(want.begin(), want.end(), got.end() - static_cast<long>(want.size()));
        },
        30s);
  }

  std::unique_ptr<xdesk::fixtureDisplay> fx_;
  testkit::DesktopStandIns engine_{home_.Sub(".standins"), false};
  std::vector<std::unique_ptr<proc::Child>> fixtures_;
};

TEST_F(RealInputE2ETest, KeysClicksAndThePasteReachTheAppAndTheFrontIsGivenBack) {
  const std::string notes = home_.path() + "/notes.record";
  const std::string other = home_.path() + "/other.record";
  const unsigned long a = fixture("Fixture-notes", "400x300+100+100", notes);
  const unsigned long b = fixture("Fixture-other", "400x300+600+100", other);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  fx_->focus(b);

  // The person's clipboard, held by another client of the display.
  auto person = xdesk::clipboard::open(display_);
  ASSERT_TRUE(person);
  ASSERT_TRUE((*person)->Set("the person's copy"));

  allowComputerControl();
  engine_.Mark("x11");
  engine_.Answer({.tool = "desktop_list_apps",
                  .envelope = {R"({"data":{"apps":[{"name":"Fixture-notes"},)"
                               R"({"name":"Fixture-other"}]}})"}});
  engine_.Answer(
      {.tool = "desktop_snapshot",
       .envelope = {
           R"({"data":{"snapshot_id":"s1","app_name":"Fixture-notes","tree":{"role":"window","ref_id":"@s1:e1"}}})"}});
  // The background engine cannot deliver a click that needs the app in front.
  engine_.Answer(
      {.tool = "desktop_click",
       .headed = false,
       .is_error = true,
       .envelope = {
           R"({"error":{"code":"ACTION_FAILED","details":{"cause":"background_chord"},"disposition":{"delivery":"not_delivered"}}})"}});
  ASSERT_NO_FATAL_FAILURE(startApp());
  ASSERT_EQ(service_->WaitForFrames("desktop_state", 2).size(), 2u);

  const std::string empty = R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{}}"}],)";
  ASSERT_EQ(desktopCall("s", "desktop_snapshot", R"({"app":"Fixture-notes"})").substr(0, 10),
            R"({"ok":true)");

  // A headed typing lands in the app as its keys; the app that was in front gets it back.
  EXPECT_EQ(desktopCall("t", "desktop_type", R"({"ref_id":"@s1:e1","text":"hello","headed":true})"),
            empty + R"("via":"physical"})");
  EXPECT_TRUE(recordEndsWith(notes, {"key h", "key e", "key l", "key l", "key o"}))
      << testkit::ReadText(notes).value_or("(nothing)");
  EXPECT_EQ(fx_->focused(), b);

  // A click the background could not deliver is repeated for real.
  EXPECT_EQ(desktopCall("c", "desktop_click", R"({"ref_id":"@s1:e1"})"),
            empty + R"("via":"physical"})");
  EXPECT_TRUE(recordEndsWith(notes, {"button 1 300 250"}))
      << testkit::ReadText(notes).value_or("(nothing)");
  EXPECT_EQ(fx_->focused(), b);

  // A text with a tab is pasted for real, and the person's clipboard is put back.
  EXPECT_EQ(
      desktopCall("p", "desktop_paste", R"({"app":"Fixture-notes","text":"a\tb"})"),
      R"({"ok":true,"content":[{"type":"text","text":"{\"version\":\"2.7\",\"ok\":true,\"command\":\"paste\",\"data\":{\"app\":\"Fixture-notes\",\"chars\":3,\"clipboard\":\"restored\",\"delivery\":\"unverified\"}}"}],"via":"physical"})");
  EXPECT_TRUE(recordEndsWith(notes, {"key ctrl+v", "paste a\tb"}))
      << testkit::ReadText(notes).value_or("(nothing)");
  auto kept = (*person)->Save();
  ASSERT_TRUE(kept) << kept.error().Text();
  ASSERT_FALSE(kept->Forms->empty());
  for (const auto& f : *kept->Forms) EXPECT_EQ(f.bytes, "the person's copy") << f.target;
  EXPECT_EQ(fx_->focused(), b);

  // Screen points: outside the window's bounds refused, inside clicked for real.
  ASSERT_EQ(desktopCall("w", "desktop_list_windows", R"({"app":"Fixture-notes"})").substr(0, 10),
            R"({"ok":true)");
  const std::string id = std::to_string(a);
  EXPECT_EQ(
      desktopCall("m1", "desktop_mouse_click",
                  R"({"app":"Fixture-notes","window_id":")" + id + R"(","xy":"50,150"})"),
      R"j({"ok":false,"error":"tool_denied","message":"the point 50,150 is outside that window (x 100~500, y 100~400, screen points)"})j");
  EXPECT_EQ(desktopCall("m2", "desktop_mouse_click",
                        R"({"app":"Fixture-notes","window_id":")" + id + R"(","xy":"150,120"})"),
            empty + R"("via":"physical"})");
  EXPECT_TRUE(recordEndsWith(notes, {"button 1 150 120"}))
      << testkit::ReadText(notes).value_or("(nothing)");
  EXPECT_TRUE(recorded(other).empty()) << "nothing went to the other app";
}

}  // namespace
}  // namespace pelmora::cmd
