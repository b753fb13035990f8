// The privacy permissions end to end: the built `pelmora-app run` with HOME in a temporary
// folder, its bundle's stand-in automation engine reporting Accessibility off until the test
// grants it, and the development service sending desktop calls.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/pelmora-app/app_e2e_fixture_test.h"
#include "internal/proc/proc.h"
#include "internal/testkit/desktop_standins.h"
#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/wait.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "tok-perms";

constexpr std::string_view kPermDenied =
    R"({"ok":false,"error":"perm_denied","message":"Pelmora has to be turned on in macOS Accessibility"})";
constexpr std::string_view kScreenDenied =
    R"({"ok":false,"error":"screen_denied","message":"Pelmora has to be turned on in macOS Screen Recording"})";
constexpr std::string_view kStateGranted =
    R"({"state":{"allowed":true,"perm":"granted","screen":"granted","engine":"ready","engineVersion":"1.4.0","grants":{"physical":"on","terminal":"on"},"terminal":true},"t":"desktop_state"})";

class PermissionsE2ETest : public AppE2ETest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(serve(kToken)); }

  size_t guides() { return engine_.Calls({"permissions", "--guide"}).size(); }
  // The notices that computer control is ready, shown through the system (no window here).
  size_t connectedNotices() {
    size_t n = 0;
    for (const auto& c : system_.Calls("osascript")) {
      for (const auto& a : c.args) {
        n += a.starts_with("display notification") &&
             a.find("Agents can now control this computer") != std::string::npos;
      }
    }
    return n;
  }

  testkit::DesktopStandIns engine_{home_.Sub(".standins"), false};
  testkit::StandIns system_{home_.Sub(".standins"), false};
};

TEST_F(PermissionsE2ETest, TheGuideWaitsForAccessibilityAndComputerControlRecovers) {
  allowComputerControl();
  // Accessibility is off until the test grants it; later Screen Recording goes off.
  engine_.Answer({.command = {"permissions"},
                  .unless_marked = "ax",
                  .accessibility = "denied",
                  .screen_recording = "granted"});
  engine_.Answer({.command = {"permissions"},
                  .when_marked = "no-screen",
                  .accessibility = "granted",
                  .screen_recording = "denied"});
  engine_.Answer(
      {.tool = "desktop_list_apps",
       .envelope = {R"({"data":{"apps":[{"name":"Notes","bundle_id":"com.apple.Notes"}]}})"}});
  engine_.Answer(
      {.tool = "desktop_screenshot",
       .is_error = true,
       .envelope = {
           R"({"error":{"code":"PERM_DENIED","message":"Screen Recording is not allowed"}})"}});
  ASSERT_NO_FATAL_FAILURE(startApp());
  ASSERT_TRUE(testkit::Eventually([&] {
    for (const auto& s : service_->DesktopStates()) {
      if (s.find(R"("perm":"denied")") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(guides(), 0u) << "a start without announcing opens no guide";

  EXPECT_EQ(desktopCall("c1", "desktop_click", R"({"ref_id":"@s1:e1"})"), kPermDenied);
  EXPECT_TRUE(testkit::Eventually([&] { return guides() == 1; }));
  EXPECT_EQ(desktopCall("c2", "desktop_list_apps"), R"({"ok":false,"error":"guide_open"})");
  EXPECT_EQ(connectedNotices(), 0u);

  // The person turns Accessibility on: the guide's next poll sees it.
  engine_.Mark("ax");
  auto granted = service_->WaitForFrames(
      [](const testkit::WsFrame& f) {
        return f.kind == "desktop_state" && f.data.find(R"("perm":"granted")") != std::string::npos;
      },
      1, 20s);
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0].data, kStateGranted);
  EXPECT_TRUE(testkit::Eventually([&] { return connectedNotices() == 1; }, 10s));
  EXPECT_EQ(desktopCall("c3", "desktop_list_apps").substr(0, 10), R"({"ok":true)");

  // Screen Recording off: screenshots are refused, and no guide opens for it.
  engine_.Mark("no-screen");
  EXPECT_EQ(desktopCall("c4", "desktop_screenshot", R"({"app":"Notes"})"), kScreenDenied);
  EXPECT_EQ(desktopCall("c5", "desktop_screenshot", R"({"app":"Notes"})"), kScreenDenied);
  EXPECT_EQ(desktopCall("c6", "desktop_list_apps").substr(0, 10), R"({"ok":true)");
  EXPECT_EQ(guides(), 1u);
  EXPECT_EQ(connectedNotices(), 1u);

  app_->Signal(SIGTERM);
  auto ended = app_->WaitFor(30s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->Success()) << ended->Text();
}

}  // namespace
}  // namespace pelmora::cmd
