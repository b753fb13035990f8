// Computer control end to end: the built `pelmora-app run` with HOME in a temporary folder, its
// bundle's stand-in automation engine, and the development service on the test build's API
// base sending desktop calls.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/pelmora-app/app_e2e_fixture_test.h"
#include "internal/base/json.h"
#include "internal/proc/proc.h"
#include "internal/testkit/desktop_standins.h"
#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/wait.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;
using testkit::DesktopAnswer;
using Strings = std::vector<std::string>;

constexpr std::string_view kToken = "tok-desktop";

constexpr std::string_view kStateBefore =
    R"({"allowed":true,"perm":"unknown","screen":"unknown","engine":"ready","engineVersion":"1.4.0","grants":{"physical":"on","terminal":"on"},"terminal":true})";
constexpr std::string_view kStateReady =
    R"({"allowed":true,"perm":"granted","screen":"granted","engine":"ready","engineVersion":"1.4.0","grants":{"physical":"on","terminal":"on"},"terminal":true})";
constexpr std::string_view kStateDenied =
    R"({"allowed":false,"perm":"granted","screen":"granted","engine":"ready","engineVersion":"1.4.0","grants":{"physical":"on","terminal":"on"},"terminal":true})";

// A desktop_state message as the link writes it: its two members in the order of their names.
std::string frame(std::string_view state) {
  return R"({"state":)" + std::string(state) + R"(,"t":"desktop_state"})";
}

class ComputerE2ETest : public AppE2ETest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(serve(kToken)); }
  testkit::DesktopStandIns engine_{home_.Sub(".standins"), false};
};

TEST_F(ComputerE2ETest, AnAllowedComputerReportsItsStateAndAnswersCalls) {
  allowComputerControl();
  engine_.Answer(
      {.tool = "desktop_list_apps",
       .envelope = {R"({"data":{"apps":[{"name":"Notes","bundle_id":"com.apple.Notes"},)"
                    R"({"name":"System Settings","bundle_id":"com.apple.systempreferences"}]}})"}});
  engine_.Answer(
      {.tool = "desktop_snapshot",
       .envelope = {
           R"({"data":{"snapshot_id":"s1","app_name":"Notes","tree":{"role":"window","ref_id":"@s1:e1"}}})"}});
  ASSERT_NO_FATAL_FAILURE(startApp());

  // The whole state at the link-up, then again once the permissions were read.
  auto states = service_->WaitForFrames("desktop_state", 2);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].data, frame(kStateBefore));
  EXPECT_EQ(states[1].data, frame(kStateReady));

  struct Case {
    std::string tool, args, want;
  };
  const Case cases[] = {
      {"desktop_anything", "{}",
       R"({"ok":false,"error":"tool_denied","message":"this tool is not on the allowed list"})"},
      {"desktop_list_apps", R"({"cwd":"/tmp"})",
       R"({"ok":false,"error":"tool_denied","message":"argument not allowed: cwd"})"},
      {"desktop_snapshot", R"({"app":"/Applications/Notes.app"})",
       R"j({"ok":false,"error":"tool_denied","message":"app takes an app name or bundle ID only (no path or URL)"})j"},
      {"desktop_click", R"({"ref_id":"@s1:e1"})",
       R"({"ok":false,"error":"unknown_ref","message":"this ref is not from a snapshot this app made. Start again with desktop_snapshot"})"},
      {"desktop_snapshot", R"({"app":"Notes"})",
       R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{\"snapshot_id\":\"s1\",\"app_name\":\"Notes\",\"tree\":{\"role\":\"window\",\"ref_id\":\"@s1:e1\"}}}"}]})"},
      {"desktop_list_apps", "",
       R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{\"apps\":[{\"name\":\"Notes\",\"bundle_id\":\"com.apple.Notes\"}]}}"}]})"},
      {"desktop_click", R"({"ref_id":"@s1:e1"})",
       R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{}}"}],"via":"background"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(desktopCall("c" + std::to_string(++n), c.tool, c.args), c.want)
        << c.tool << " " << c.args;
  }

  // One background engine, started with `mcp` in the app folder, with its home and session.
  auto mcp = engine_.Calls({"mcp"});
  ASSERT_EQ(mcp.size(), 1u);
  EXPECT_EQ(mcp[0].args, Strings{"mcp"});
  EXPECT_EQ(mcp[0].dir, dir_);
  auto sessions = engine_.Calls({"session", "start"});
  ASSERT_EQ(sessions.size(), 1u);
  auto session = mcp[0].Getenv("AGENT_DESKTOP_SESSION");
  ASSERT_TRUE(session);
  EXPECT_EQ(mcp[0].env, (Strings{"AGENT_DESKTOP_HOME=" + dir_ + "/engine-state",
                                 "AGENT_DESKTOP_SESSION=" + *session}));
  EXPECT_TRUE(testkit::ReadText(dir_ + "/engine-state/sessions/" + *session + "/session.json"));

  // A call without an id is dropped: no answer, no log entry.
  ASSERT_TRUE(service_->Send(R"({"t":"desktop_call","tool":"desktop_noid","args":{}})"));
  EXPECT_EQ(desktopCall("after", "desktop_list_apps").substr(0, 10), R"({"ok":true)");
  for (const auto& f : service_->Frames()) {
    if (f.kind == "desktop_result") {
      EXPECT_EQ(f.data.find(R"("id":"")"), std::string::npos);
    }
  }
  EXPECT_EQ(testkit::ReadText(dir_ + "/desktop-calls.log").value_or("").find("desktop_noid"),
            std::string::npos);

  // The first start with computer control allowed gave the terminal notice once.
  EXPECT_EQ(testkit::ReadText(dir_ + "/terminal-notice-seen"), "notified");
  EXPECT_EQ(testkit::ModeOf(dir_ + "/terminal-notice-seen"), std::optional<mode_t>(0600));

  // `deny` while the copy runs: the marker goes within about a second, the state says so, the
  // engine is asked to end (its input closed) and its session ended.
  proc::Spec deny{.path = PELMORA_APP_PATH, .args = {"deny"}, .env = env()};
  auto denied = proc::Run(deny, {.timeout = 30s});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status.code, 0);
  EXPECT_EQ(denied->out,
            "Computer control is off. To turn it back on, use the Pelmora window's setup screen or "
            "Computer control in the Pelmora menu.\n");
  EXPECT_TRUE(testkit::Eventually(
      [&] { return !testkit::PathExists(dir_ + "/desktop-consent-changed"); }, 3s));
  auto off = service_->WaitForFrames([](const testkit::WsFrame& f) {
    return f.kind == "desktop_state" && f.data.find(R"("allowed":false)") != std::string::npos;
  });
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].data, frame(kStateDenied));
  EXPECT_TRUE(testkit::Eventually([&] { return engine_.Calls({"mcp"})[0].input_closed; }));
  EXPECT_TRUE(testkit::Eventually([&] {
    return testkit::ReadText(dir_ + "/engine-state/sessions/" + *session + "/session.json")
               .value_or("")
               .find(R"("ended_at":"20)") != std::string::npos;
  }));
  EXPECT_EQ(engine_.Calls({"session", "end"}).size(), 1u);
  EXPECT_NE(log().find("터미널 명령으로 컴퓨터 조작 대답이 바뀌었다 (켜짐 false)"),
            std::string::npos);
  EXPECT_EQ(desktopCall("late", "desktop_list_apps"), R"({"ok":false,"error":"not_allowed"})");

  app_->Signal(SIGTERM);
  auto ended = app_->WaitFor(30s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->Success()) << ended->Text();
  // Every call was logged.
  auto lines = testkit::Lines(testkit::ReadText(dir_ + "/desktop-calls.log").value_or(""));
  EXPECT_EQ(lines.size(), std::size(cases) + 2);
}

TEST_F(ComputerE2ETest, WithoutAnAnswerYetNothingStartsAndCallsAreRefused) {
  testkit::WriteText(dir_ + "/desktop-consent.json", R"({"choice":"","paired":true})", 0600);
  // A marker left from before the start is stale and changes nothing.
  testkit::WriteText(dir_ + "/desktop-consent-changed", "", 0600);
  ASSERT_NO_FATAL_FAILURE(startApp());
  auto states = service_->WaitForFrames("desktop_state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(
      states[0].data,
      frame(
          R"({"allowed":false,"perm":"unknown","screen":"unknown","engine":"ready","engineVersion":"1.4.0","grants":{"physical":"on","terminal":"on"},"terminal":true})"));
  EXPECT_TRUE(testkit::Eventually([&] {
    return log().find(
               "창을 띄우지 못해 컴퓨터 조작 준비 화면을 보일 수 없다. 컴퓨터 조작은 꺼져 있다") !=
           std::string::npos;
  }));
  EXPECT_TRUE(
      testkit::Eventually([&] { return !testkit::PathExists(dir_ + "/desktop-consent-changed"); }));
  EXPECT_EQ(desktopCall("c1", "desktop_list_apps"), R"({"ok":false,"error":"not_allowed"})");
  EXPECT_EQ(log().find("대답이 바뀌었다"), std::string::npos);
  EXPECT_TRUE(engine_.Calls().empty());
  EXPECT_FALSE(testkit::PathExists(dir_ + "/terminal-notice-seen"));
  EXPECT_EQ(testkit::ReadText(dir_ + "/desktop-consent.json"), R"({"choice":"","paired":true})");
}

}  // namespace
}  // namespace pelmora::cmd
