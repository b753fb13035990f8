// The built application's own window page in its real window (WebKitGTK on Xvfb), against the
// development service: the flows that cross the bridge, worked in the page as a person would
// (see page_driver_test.h), and seen where they land: the files of the app folder, the
// messages the service receives, the window on the display.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cmd/pelmora-app/window/page_driver_test.h"
#include "cmd/pelmora-app/window/window_e2e_fixture_test.h"
#include "cmd/pelmora-app/window/x11_windows_test.h"
#include "internal/base/json.h"
#include "internal/proc/proc.h"
#include "internal/testkit/desktop_standins.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/files.h"
#include "internal/testkit/notebus/notebus.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPageToken = "tok-page";

class PageE2ETest : public WindowAppE2ETest {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (scripts/with-xvfb)";
    ASSERT_NO_FATAL_FAILURE(serve(kPageToken));
    driver_ = std::make_unique<pageDriver>(*service_, tools_);
    copyBundle();
    ASSERT_TRUE(pageDriver::Install(bundle_.Sub("Pelmora.app/Contents/Resources/ui/dist")));
    ASSERT_NO_FATAL_FAILURE(startSession());
  }

  // The steps in the page; their values, or a failure that says which step did not work.
  std::vector<std::string> drive(std::string_view steps) {
    auto r = driver_->Do(steps);
    EXPECT_EQ(r.error, "") << steps << "\n" << log();
    return r.out;
  }
  std::string one(std::string_view steps) {
    auto out = drive(steps);
    return out.empty() ? std::string() : out.back();
  }
  // The `state` member of the last desktop_state the service received.
  std::string lastDesktopState() {
    auto states = service_->DesktopStates();
    return states.empty() ? std::string() : states.back();
  }

  std::unique_ptr<pageDriver> driver_;
};

TEST_F(PageE2ETest, TheFlowsThatCrossTheBridgeWorkInTheRealWindow) {
  allowComputerControl();
  testkit::WriteText(dir_ + "/desktop-grants.json",
                     R"({"physical":{"choice":"off","at":"2026-01-01T00:00:00Z"}})", 0600);
  auto notes = testkit::NoteServer::Start(bus_ptr_->Address());
  ASSERT_TRUE(notes) << notes.error().Text();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(service_->WaitForConnections(1));
  testkit::WriteText(dir_ + "/open-window", "", 0600);
  ASSERT_TRUE(driver_->WaitLoaded(1)) << log();
  ASSERT_TRUE(testkit::Eventually([&] { return windowsTitled("Pelmora").size() == 1; }, 30s));
  const uint64_t win = windowsTitled("Pelmora")[0].id;

  // Grants: the switches show the grants as they are; a click changes one, once.
  const std::string grant = R"s(["wait","[data-testid=grant-physical]:not([disabled])"])s";
  EXPECT_EQ(drive(R"([)" + grant +
                  R"(,["checked","[data-testid=grant-physical]"],)"
                  R"(["checked","[data-testid=grant-terminal]"]])"),
            (std::vector<std::string>{"null", "false", "true"}));
  drive(R"([["click","[data-testid=grant-physical]"]])");
  ASSERT_TRUE(testkit::Eventually([&] {
    return lastDesktopState().find(R"("physical":"on")") != std::string::npos;
  })) << lastDesktopState();
  EXPECT_EQ(one(R"([)" + grant + R"(,["checked","[data-testid=grant-physical]"]])"), "true");
  drive(R"([["click","[data-testid=grant-physical]"]])");
  ASSERT_TRUE(testkit::Eventually(
      [&] { return lastDesktopState().find(R"("physical":"off")") != std::string::npos; }));
  EXPECT_EQ(one(R"([)" + grant + R"(,["checked","[data-testid=grant-physical]"]])"), "false");

  // Computer control off, then on again.
  drive(R"([["click","[data-testid=desktop-switch]"]])");
  ASSERT_TRUE(testkit::Eventually([&] {
    return lastDesktopState().find(R"("allowed":false)") != std::string::npos;
  })) << lastDesktopState();
  // With computer control off, the notice that agents can run commands goes.
  drive(R"s([["wait","[data-testid=desktop-switch]:not(:checked)"],)s"
        R"(["gone","[data-testid=terminal-notice]"]])");
  drive(R"([["click","[data-testid=desktop-switch]"]])");
  ASSERT_TRUE(testkit::Eventually(
      [&] { return lastDesktopState().find(R"("allowed":true)") != std::string::npos; }));
  drive(R"([["wait","[data-testid=desktop-switch]:checked"]])");

  // Theme and zoom, from settings: kept in window.json, shown by the page and the window.
  drive(R"([["click","[data-section=settings]"],["click","[data-testid=theme-dark]"]])");
  EXPECT_EQ(one(R"([["theme"]])"), R"("dark")");
  ASSERT_TRUE(testkit::Eventually([&] {
    return testkit::ReadText(dir_ + "/window.json").value_or("").find(R"("theme":"dark")") !=
           std::string::npos;
  }));
  drive(R"([["click","[data-testid=zoom-in]"],["waitText","[data-testid=zoom-value]","110 %"]])");
  ASSERT_TRUE(testkit::Eventually([&] {
    return testkit::ReadText(dir_ + "/window.json").value_or("").find(R"("zoom":1.1)") !=
           std::string::npos;
  }));
  drive(R"([["click","[data-testid=zoom-reset]"],["waitText","[data-testid=zoom-value]","100 %"],)"
        R"(["click","[data-testid=theme-light]"]])");
  EXPECT_EQ(one(R"([["theme"]])"), R"("light")");
  // The page paints at once; the application writes the choice when the call reaches it.
  EXPECT_TRUE(testkit::Eventually([&] {
    return testkit::ReadText(dir_ + "/window.json") == R"({"theme":"light","zoom":1})";
  })) << testkit::ReadText(dir_ + "/window.json").value_or("");

  // A quick prompt to Pelmora AI, sent with Enter, answered in the chat.
  drive(
      R"([["click","[data-section=quick]"],["wait","[data-testid=quick-head-pelmora][aria-selected=true]"],)"
      R"(["fill","[data-testid=quick-input]","Sort my inbox"],["key","[data-testid=quick-input]","Enter"],)"
      R"(["waitText","[data-testid=quick-items]","You said: Sort my inbox"]])");
  auto sends = service_->WaitForQuick("chat_send", 1);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_NE(sends[0].data.find(R"("text":"Sort my inbox")"), std::string::npos);

  // A run that ends while the window is closed: its notice opens the window on that chat.
  service_->ScriptQuick({.end = testkit::QuickRunScript::End::kHold});
  drive(
      R"([["click","[data-testid=quick-new]"],["fill","[data-testid=quick-input]","Check the news"],)"
      R"(["click","[data-testid=quick-send]"],["wait","[data-testid=quick-stop]"]])");
  sends = service_->WaitForQuick("chat_send", 2);
  ASSERT_EQ(sends.size(), 2u);
  auto doc = base::json::Document::Parse(sends[1].data);
  ASSERT_TRUE(doc);
  const std::string chat(doc->Root().Member("msg")->Member("chatId")->StringOrEmpty());
  ASSERT_TRUE(sendKey(win, "w", true));
  ASSERT_TRUE(testkit::Eventually([&] { return windowsTitled("Pelmora").empty(); }, 30s));
  ASSERT_TRUE(service_->FinishQuick(chat));
  std::optional<testkit::Note> note;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        for (auto& n : (*notes)->Notes()) {
          // The first run may have raised one too: on this display the window is not focused.
          if (n.summary == "Task finished" && n.body == "Check the news") note = n;
        }
        return note.has_value();
      },
      30s))
      << log();
  ASSERT_TRUE((*notes)->Click(note->id));
  ASSERT_TRUE(driver_->WaitLoaded(2)) << log();
  EXPECT_EQ(
      one(R"([["waitText","[data-testid=quick-items]","You said: Check the news"],["screen"]])"),
      R"("quick")");
  EXPECT_EQ(one(R"([["text","[data-testid=quick-chats] [aria-current=true]"]])"),
            R"("Check the news")");
}

}  // namespace
}  // namespace pelmora::cmd
