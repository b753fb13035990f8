// Computer control's wiring in the running application, in-process, with the stand-in
// automation engine and a link that is not connected.
#include "cmd/pelmora-app/computer/computer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/computer/computer_fixture_test.h"
#include "cmd/pelmora-app/computer/consent_cmd.h"
#include "cmd/pelmora-app/test_process.h"
#include "internal/desktop/consent.h"
#include "internal/state/lock.h"
#include "internal/testkit/desktop_standins.h"
#include "internal/testkit/files.h"
#include "internal/testkit/rec_standin.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTerminalNotice =
    "Agents can run terminal commands on this computer. You can turn this off in the app window.";
constexpr std::string_view kConnected = "Agents can now control this computer";

class ComputerTest : public ComputerAppTest {
 protected:
  Strings logLines() {
    Strings out;
    for (auto& line : testkit::Lines(testkit::ReadText(dir_ + "/update.log").value_or(""))) {
      out.push_back(line.substr(line.find(' ') + 1));
    }
    return out;
  }
};

TEST_F(ComputerTest, AnAllowedComputerStartsOnceAndGivesTheTerminalNoticeOnce) {
  ASSERT_TRUE(desktop::SaveConsent(dir_, "allowed", "", false));
  auto a = make();
  a->linkUp();
  a->linkUp();
  a->waitTasks();
  // The permissions were read once, by the one start; the notice came through the system.
  EXPECT_EQ(engine_.Calls({"permissions"}).size(), 1u);
  EXPECT_EQ(a->computer->State().perm, "granted");
  EXPECT_EQ(notices(), Strings{"system: " + std::string(kTerminalNotice)});
  EXPECT_EQ(testkit::ReadText(dir_ + "/terminal-notice-seen"), "notified");
  EXPECT_EQ(testkit::ModeOf(dir_ + "/terminal-notice-seen"), std::optional<mode_t>(0600));
  EXPECT_EQ(a->terminalNoticeState(), "notified");

  // The next start of the application gives no second notice; a window's notice hook is used
  // when there is one.
  auto b = make();
  {
    std::lock_guard lk(b->mu);
    b->notify = [this](const std::string& text) { record("window: " + text); };
  }
  b->desktopStart();
  EXPECT_EQ(notices().size(), 1u);
  testkit::WriteText(dir_ + "/terminal-notice-seen", " seen\n", 0600);
  EXPECT_EQ(b->terminalNoticeState(), "seen");
}

TEST_F(ComputerTest, ALinkUpMakesANewLinkContextAndALinkDownEndsIt) {
  auto a = make();
  a->linkUp();
  base::Context first;
  {
    std::lock_guard lk(a->mu);
    ASSERT_TRUE(a->linkCtx);
    first = *a->linkCtx;
  }
  a->linkUp();
  EXPECT_TRUE(first.Done());
  base::Context second;
  {
    std::lock_guard lk(a->mu);
    second = *a->linkCtx;
  }
  EXPECT_FALSE(second.Done());
  a->linkDown();
  EXPECT_TRUE(second.Done());
  std::lock_guard lk(a->mu);
  EXPECT_FALSE(a->linkCtx);
}

TEST_F(ComputerTest, WithoutAnAnswerAndWithoutAWindowComputerControlStaysOff) {
  ASSERT_TRUE(desktop::SaveConsent(dir_, "", "", true));
  auto a = make();
  a->desktopStart();
  EXPECT_EQ(
      logLines(),
      Strings{"창을 띄우지 못해 컴퓨터 조작 준비 화면을 보일 수 없다. 컴퓨터 조작은 꺼져 있다"});
  {
    std::lock_guard lk(a->mu);
    a->hasWindow = true;
  }
  a->desktopStart();
  EXPECT_EQ(logLines().size(), 1u) << "the window's setup screen asks the person";
  EXPECT_TRUE(engine_.Calls().empty());
  EXPECT_TRUE(notices().empty());
}

TEST_F(ComputerTest, SwitchingOnFromTheWindowAnnouncesAndIsQuietAboutTerminals) {
  auto a = make();
  a->setDesktop(true);
  EXPECT_EQ(desktop::LoadConsent(dir_).Choice, "allowed");
  EXPECT_EQ(notices(), Strings{"system: " + std::string(kConnected)});
  EXPECT_EQ(testkit::ReadText(dir_ + "/terminal-notice-seen"), "notified");

  // The tray's item switches it off again.
  a->toggleDesktop();
  EXPECT_EQ(desktop::LoadConsent(dir_).Choice, "later");
  EXPECT_FALSE(a->computer->State().allowed);
  EXPECT_EQ(notices().size(), 1u);
}

TEST_F(ComputerTest, SwitchingOnWhileTheAppClosesOnlySavesTheAnswer) {
  auto a = make();
  a->cancel();
  a->setDesktop(true);
  EXPECT_EQ(desktop::LoadConsent(dir_).Choice, "allowed");
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(engine_.Calls().empty());
  EXPECT_FALSE(testkit::PathExists(dir_ + "/terminal-notice-seen"));

  // An answer that cannot be written is logged and changes nothing.
  auto b = make();
  testkit::MakeDir(dir_ + "/desktop-consent.json." + std::to_string(::getpid()) + ".tmp/x");
  b->setDesktop(false);
  EXPECT_TRUE(b->computer->State().allowed);
  ASSERT_EQ(logLines().size(), 1u);
  EXPECT_TRUE(logLines()[0].starts_with("컴퓨터 조작 대답 기록 실패: ")) << logLines()[0];
}

TEST_F(ComputerTest, ARecordingWithoutScreenRecordingOpensTheSetupScreenOrTellsThePerson) {
  auto a = make();
  a->screenNeeded();
  EXPECT_EQ(notices(), Strings{"system: To record the screen, turn on Pelmora in Screen Recording. "
                               "Open Pelmora to turn it on."});
  EXPECT_FALSE(testkit::PathExists(dir_ + "/open-window"));
  {
    std::lock_guard lk(a->mu);
    a->hasWindow = true;
  }
  a->screenNeeded();
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_TRUE(testkit::PathExists(dir_ + "/open-window"));
  EXPECT_EQ(logLines(), (Strings{"녹화: 화면 기록이 꺼져 있어 준비 화면을 연다",
                                 "녹화: 화면 기록이 꺼져 있어 준비 화면을 연다"}));
}

// desktop_record reaches recording control: without the bundle's helper it says so; with it the
// helper runs, its failures reach the app log, and a screen without Screen Recording is the
// service's own answer.
TEST_F(ComputerTest, RecordingsRunTheBundlesHelper) {
  namespace recline = testkit::recline;
  ASSERT_TRUE(desktop::SaveConsent(dir_, "allowed", "", false));
  const std::string start = R"({"action":"start","marker":"__rec_x","seconds":3})";
  auto answer = [&](const std::shared_ptr<app>& a) {
    return base::json::Encode(
        a->computer->Call(base::Context::Background(), "desktop_record", start));
  };
  EXPECT_EQ(answer(make()),
            R"({"ok":true,"content":[{"type":"text","text":"{\"error\":\"helper_missing\",)"
            R"(\"message\":\"this app has no recording helper\"}"}],"isError":true})");

  testkit::RecStandIn rec(home_.Sub("standins"));
  std::string helper = testkit::RecStandIn::Install(home_.Sub("helpers"));
  d_->recLocate = [helper] { return base::Result<std::string>(helper); };
  rec.Play({.lines = {{.out = recline::Error("window_not_found")}}, .exit_code = 2, .times = 1});
  rec.Play({.lines = {{.out = recline::Error("screen_recording_off")}}, .exit_code = 4});
  auto a = make();
  EXPECT_EQ(answer(a),
            R"({"ok":true,"content":[{"type":"text","text":"{\"error\":\"window_not_found\"}"}],)"
            R"("isError":true})");
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].args.at(6).starts_with(home_.path() + "/Movies/Pelmora/rec-"))
      << calls[0].args.at(6);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("녹화 rec-")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" 실패: window_not_found (끝 코드 2)")) << lines[0];

  EXPECT_EQ(answer(a),
            R"({"ok":false,"error":"screen_denied","message":"Pelmora has to be turned on in )"
            R"(macOS Screen Recording"})");
  EXPECT_EQ(a->computer->State().screen, "denied");
}

TEST_F(ComputerTest, TheConsentMarkerReloadsTheAnswer) {
  ASSERT_TRUE(desktop::SaveConsent(dir_, "allowed", "", false));
  auto a = make();
  ASSERT_TRUE(a->computer->Allowed());
  // A marker from before the start is stale.
  testkit::WriteText(dir_ + "/desktop-consent-changed", "", 0600);
  std::thread poll([a] { a->consentLoop(); });
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_FALSE(testkit::PathExists(dir_ + "/desktop-consent-changed"));
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_TRUE(a->computer->Allowed());
  EXPECT_TRUE(logLines().empty());

  // `deny` wrote the record, then the marker.
  ASSERT_TRUE(desktop::SaveConsent(dir_, "later", "", false));
  testkit::WriteText(dir_ + "/desktop-consent-changed", "", 0600);
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_FALSE(a->computer->Allowed());
  EXPECT_FALSE(testkit::PathExists(dir_ + "/desktop-consent-changed"));
  // Switching computer control off also switches terminal commands off, which stops them.
  EXPECT_THAT(logLines(), testing::UnorderedElementsAre(
                              "터미널 명령으로 컴퓨터 조작 대답이 바뀌었다 (켜짐 false)",
                              "터미널 명령이 꺼져 돌던 명령을 모두 끈다"));
  a->cancel();
  poll.join();
}

TEST_F(ComputerTest, ADesktopCallWithoutAnIdIsDroppedAndAnUnsentAnswerIsLogged) {
  auto a = make();
  link::ServerMsg m;
  m.T = "desktop_call";
  m.Tool = "desktop_list_apps";
  a->desktopCall(m);
  a->waitTasks();
  EXPECT_FALSE(testkit::PathExists(dir_ + "/desktop-calls.log"));
  EXPECT_TRUE(logLines().empty());

  // The link is not connected: the answer cannot go out, and that is logged while the call's
  // context lives.
  m.ID = "c1";
  a->desktopCall(m);
  a->waitTasks();
  EXPECT_EQ(logLines(), Strings{"컴퓨터 조작 결과를 보내지 못함: 연결 안 됨"});
  EXPECT_EQ(testkit::Lines(testkit::ReadText(dir_ + "/desktop-calls.log").value_or("")).size(), 1u);
  a->cancel();
  a->desktopCall(m);
  a->waitTasks();
  EXPECT_EQ(logLines().size(), 1u);
}

TEST(ConsentCommandTest, DenyLeavesTheMarkerForARunningCopy) {
  testkit::TempDir home;
  Process p = TestProcess(home.path(), "en");
  std::string out;
  p.out = [&](std::string_view s) { out += s; };
  auto d = newDepsAt(p, "");
  d->desktopAvail = true;
  std::string dir = d->dir();
  testkit::WriteText(dir + "/app-token", "tok\n", 0600);
  auto lock = state::TryAppLock(dir);  // another copy runs
  ASSERT_TRUE(lock && lock->Held());
  testkit::WriteText(dir + "/desktop-consent-changed", "old", 0644);
  EXPECT_EQ(setConsentCmd(*d, false), 0);
  EXPECT_EQ(out,
            "Computer control is off. To turn it back on, use the Pelmora window's setup screen or "
            "Computer control in the Pelmora menu.\n");
  EXPECT_EQ(testkit::ReadText(dir + "/desktop-consent-changed"), "");
  EXPECT_EQ(testkit::ModeOf(dir + "/desktop-consent-changed"), std::optional<mode_t>(0600));
  EXPECT_EQ(desktop::LoadConsent(dir).Choice, "later");
  EXPECT_TRUE(takeConsentChange(dir));
  EXPECT_FALSE(takeConsentChange(dir));

  // A record that cannot be written: its error, printed and logged, and exit 1.
  out.clear();
  testkit::MakeDir(dir + "/desktop-consent.json." + std::to_string(::getpid()) + ".tmp/x");
  EXPECT_EQ(setConsentCmd(*d, false), 1);
  auto log = testkit::Lines(testkit::ReadText(dir + "/update.log").value_or(""));
  ASSERT_EQ(log.size(), 2u);
  std::string logged = log[1].substr(log[1].find(' ') + 1);
  EXPECT_TRUE(logged.starts_with("컴퓨터 조작 대답 기록 실패: ")) << logged;
  EXPECT_EQ(out, logged.substr(std::string("컴퓨터 조작 대답 기록 실패: ").size()) + "\n");
  EXPECT_FALSE(testkit::PathExists(dir + "/desktop-consent-changed"));
}

}  // namespace
}  // namespace pelmora::cmd
