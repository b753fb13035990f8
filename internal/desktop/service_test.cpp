#include "internal/desktop/service.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/base/latch.h"
#include "internal/desktop/locate.h"
#include "internal/desktop/service_fixture.h"
#include "internal/testkit/wait.h"

namespace pelmora::desktop {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A recorder that answers every action the same way and counts what it was asked.
class fakeRecorder : public Recorder {
 public:
  bool Busy() override { return busy; }
  void Close() override { ++closes; }
  void Halt() override { ++halts; }
  recordOutcome Record(const base::Context&, const recordArgs& args) override {
    std::lock_guard lk(mu);
    asked.push_back(args.contains("action") ? args.at("action") : "");
    return out;
  }

  std::mutex mu;
  Strings asked;
  recordOutcome out{.text = R"({"ok":true,"status":"idle"})"};
  bool busy = false;
  int closes = 0;
  int halts = 0;
};

constexpr std::string_view kNotAllowed = R"({"ok":false,"error":"not_allowed"})";
constexpr std::string_view kUnsupported =
    R"({"ok":true,"content":[{"type":"text","text":"{\"error\":\"unsupported\",)"
    R"(\"message\":\"The app on this computer does not record\"}"}],"isError":true})";

// The order of the checks of a call, each refusal byte for byte: the first check that fails
// answers, whatever later checks would say.
TEST_F(ServiceTest, ChecksACallInItsOrder) {
  struct Case {
    const char* what;
    bool allowed = true;
    bool available = true;
    bool recorder = false;
    std::function<void(Service&)> prepare;
    std::string tool;
    std::string args = "{}";
    std::string want;
    std::string logged;  // the call-log line without its time
  };
  const std::vector<Case> cases = {
      {.what = "not a tool, before consent",
       .allowed = false,
       .tool = "desktop_everything",
       .want =
           R"({"ok":false,"error":"tool_denied","message":"this tool is not on the allowed list"})",
       .logged = R"({"tool":"desktop_everything","ok":false,"error":"tool_denied"})"},
      {.what = "consent before the arguments",
       .allowed = false,
       .tool = "desktop_click",
       .args = R"({"cwd":"/"})",
       .want = std::string(kNotAllowed),
       .logged = R"({"tool":"desktop_click","ok":false,"error":"not_allowed"})"},
      {.what = "the arguments before the engine's availability",
       .available = false,
       .tool = "desktop_snapshot",
       .args = R"({"app":"/Applications/Notes.app","cwd":"/"})",
       .want = R"({"ok":false,"error":"tool_denied","message":"argument not allowed: cwd"})",
       .logged = R"({"tool":"desktop_snapshot","ok":false,"error":"tool_denied"})"},
      {.what = "a path as app: no app in the log",
       .tool = "desktop_snapshot",
       .args = R"({"app":"/Applications/Notes.app"})",
       .want =
           R"j({"ok":false,"error":"tool_denied","message":"app takes an app name or bundle ID only (no path or URL)"})j",
       .logged = R"({"tool":"desktop_snapshot","ok":false,"error":"tool_denied"})"},
      {.what = "no engine here",
       .available = false,
       .tool = "desktop_click",
       .args = R"({"ref_id":"@s1:e1","headed":true})",
       .want = R"({"ok":false,"error":"engine_missing"})",
       .logged = R"({"tool":"desktop_click","ok":false,"error":"engine_missing","headed":true})"},
      {.what = "a recording while not allowed",
       .allowed = false,
       .tool = "desktop_record",
       .args = R"({"action":"start","marker":"m"})",
       .want = std::string(kNotAllowed),
       .logged = R"({"tool":"desktop_record","ok":false,"error":"not_allowed"})"},
      {.what = "a recording without recording control, no engine needed",
       .tool = "desktop_record",
       .args = R"({"action":"start"})",
       .want = std::string(kUnsupported),
       .logged = R"({"tool":"desktop_record","ok":false,"error":"engine:unsupported"})"},
      {.what = "the grant after the arguments",
       .prepare = [](Service& s) { ASSERT_TRUE(s.SetGrant("physical", false)); },
       .tool = "desktop_click",
       .args = R"({"ref_id":"@s1:e1","headed":true})",
       .want =
           R"({"ok":false,"error":"grant_needed","message":"the person turned this off in the Pelmora app"})",
       .logged = R"({"tool":"desktop_click","ok":false,"error":"grant_needed","headed":true})"},
      {.what = "a ref before any snapshot",
       .tool = "desktop_click",
       .args = R"({"ref_id":"@s1:e1"})",
       .want =
           R"({"ok":false,"error":"unknown_ref","message":"this ref is not from a snapshot this app made. Start again with desktop_snapshot"})",
       .logged = R"({"tool":"desktop_click","ok":false,"error":"unknown_ref"})"},
      {.what = "an app that is blocked",
       .tool = "desktop_snapshot",
       .args = R"({"app":" System Settings.app "})",
       .want = R"({"ok":false,"error":"blocked_app","message":"this app is blocked"})",
       .logged =
           R"({"tool":"desktop_snapshot","app":"System Settings.app","ok":false,"error":"blocked_app"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    cfg.Dir = dir.Sub("App");
    dir_ = cfg.Dir;
    cfg.Available = c.available;
    if (c.allowed) allow();
    auto s = New(cfg);
    if (c.prepare) c.prepare(*s);
    EXPECT_EQ(base::json::Encode(s->Call(base::Context::Background(), c.tool, c.args)), c.want);
    auto lines = testkit::Lines(testkit::ReadText(cfg.Dir + "/desktop-calls.log").value_or(""));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(untimed(lines[0]), c.logged);
    EXPECT_EQ(s->Pending(), 0);
  }
  // None of these reached an engine.
  EXPECT_TRUE(starts().empty());
}

TEST_F(ServiceTest, RecordingFollowUpsReachTheRecorderWhateverElseHolds) {
  auto rec = std::make_shared<fakeRecorder>();
  cfg.Recorder = rec;
  cfg.Available = false;  // no engine either
  const std::string status =
      R"({"ok":true,"content":[{"type":"text","text":"{\"ok\":true,\"status\":\"idle\"}"}]})";
  EXPECT_EQ(call("desktop_record", R"({"action":"status"})"), status);
  EXPECT_EQ(call("desktop_record", R"({"action":"stop","id":"r1"})"), status);
  // Anything else, or a follow-up with an argument the tool does not take, meets the consent.
  EXPECT_EQ(call("desktop_record", R"({"action":"start"})"), kNotAllowed);
  EXPECT_EQ(call("desktop_record", R"({"action":"status","x":1})"), kNotAllowed);
  EXPECT_EQ(call("desktop_record", R"({"action":1})"), kNotAllowed);
  EXPECT_EQ(rec->asked, (Strings{R"("status")", R"("stop")"}));

  // Allowed, the same follow-up with a wrong argument is the check's refusal.
  allow();
  ASSERT_TRUE(svc().SetAllowed(true));
  EXPECT_EQ(
      call("desktop_record", R"({"action":"status","x":1})"),
      R"({"ok":false,"error":"tool_denied","message":"desktop_record does not take the argument: x"})");
  // A failed action is logged with its own code.
  rec->out = {.text = R"({"error":"recording_busy","message":"one at a time"})", .isError = true};
  EXPECT_EQ(
      call("desktop_record", R"({"action":"status"})"),
      R"({"ok":true,"content":[{"type":"text","text":"{\"error\":\"recording_busy\",\"message\":\"one at a time\"}"}],"isError":true})");
  EXPECT_EQ(untimed(logLines().back()),
            R"({"tool":"desktop_record","ok":false,"error":"engine:recording_busy"})");
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(svc().Pending(), 0);
}

TEST_F(ServiceTest, ARecordingStartedAsComputerControlWentOffIsHalted) {
  allow();
  // Computer control is switched off while the recorder starts.
  struct switching : fakeRecorder {
    Service* s = nullptr;
    recordOutcome Record(const base::Context& ctx, const recordArgs& a) override {
      EXPECT_TRUE(s->SetAllowed(false));
      return fakeRecorder::Record(ctx, a);
    }
  };
  auto sw = std::make_shared<switching>();
  sw->out = {.text = R"({"ok":true,"id":"r1"})"};
  cfg.Recorder = sw;
  sw->s = &svc();
  EXPECT_EQ(call("desktop_record", R"({"action":"start","marker":"m","seconds":5})"),
            R"({"ok":true,"content":[{"type":"text","text":"{\"ok\":true,\"id\":\"r1\"}"}]})");
  EXPECT_EQ(sw->halts, 2);  // once by the switch itself, once for the start that came late
}

TEST_F(ServiceTest, ARecordingWithoutScreenRecordingAsksForTheSetupScreenSparingly) {
  allow();
  auto rec = std::make_shared<fakeRecorder>();
  rec->out = {.text = R"({"error":"screen_off"})", .isError = true, .screenOff = true};
  cfg.Recorder = rec;
  int asked = 0;
  svc().OnScreenNeeded = [&] { ++asked; };
  const std::string denied =
      R"({"ok":false,"error":"screen_denied","message":"Pelmora has to be turned on in macOS Screen Recording"})";
  EXPECT_EQ(call("desktop_record", R"({"action":"status"})"), denied);
  EXPECT_EQ(call("desktop_record", R"({"action":"status"})"), denied);
  EXPECT_EQ(svc().State().screen, "denied");
  EXPECT_EQ(asked, 1) << "at most once per guide interval";
  clock_.Advance(2min);
  EXPECT_EQ(call("desktop_record", R"({"action":"status"})"), denied);
  EXPECT_EQ(asked, 2);
  // A start is refused by the permission gate first, with the same request for the screen.
  permissions_ =
      R"({"ok":true,"data":{"accessibility":{"state":"granted"},"screen_recording":{"state":"denied"}}})";
  clock_.Advance(2min);
  EXPECT_EQ(call("desktop_record", R"({"action":"start"})"), denied);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(rec->asked.size(), 3u);
}

TEST_F(ServiceTest, ASnapshotPassesThroughAndItsRefsWork) {
  allow();
  answer([](const fakeCall& c) -> base::Result<toolResult> {
    if (c.tool == "desktop_snapshot") {
      return textAnswer(
          R"({"data":{"snapshot_id":"s7","app_name":"Notes","tree":{"role":"window"}}})");
    }
    return textAnswer(R"({"data":{"clicked":true}})");
  });
  EXPECT_EQ(
      call("desktop_snapshot", R"({"app":"Notes","interactive_only":true})"),
      R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{\"snapshot_id\":\"s7\",\"app_name\":\"Notes\",\"tree\":{\"role\":\"window\"}}}"}]})");
  EXPECT_EQ(
      call("desktop_click", R"({"ref_id":"@s7:e3","timeout_ms":60000})"),
      R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{\"clicked\":true}}"}],"via":"background"})");
  auto clicks = callsOf("desktop_click");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].args, R"({"ref_id":"@s7:e3","timeout_ms":45000})");
  EXPECT_EQ(clicks[0].limit, 60s);
  // The click is logged with the snapshot's app.
  EXPECT_EQ(untimed(logLines().back()), R"({"tool":"desktop_click","app":"Notes","ok":true})");

  // One engine, started once with its session; the permissions were read once, first.
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0].env, (Strings{"AGENT_DESKTOP_HOME=" + dir_ + "/engine-state",
                                      "AGENT_DESKTOP_SESSION=sess-2"}));
  EXPECT_EQ(subcommands()[0], Strings{"permissions"});
  EXPECT_EQ(subcommands()[1], (Strings{"session", "start", "--cursor", "--no-trace"}));

  // After the engine ended, the next start is a new engine that knows no refs.
  engines()[0]->EndForTesting();
  EXPECT_EQ(
      call("desktop_click", R"({"ref_id":"@s7:e3"})"),
      R"({"ok":false,"error":"unknown_ref","message":"this ref is not from a snapshot this app made. Start again with desktop_snapshot"})");
  EXPECT_EQ(call("desktop_list_apps"),
            R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{\"clicked\":true}}"}]})");
  EXPECT_EQ(starts().size(), 2u);
  EXPECT_EQ(engines()[0]->EndingForTesting(), "end");
  // The old session was ended when the dead engine was retired.
  EXPECT_EQ(subcommands()[3], (Strings{"session", "end", "--session", "sess-2"}));
}

TEST_F(ServiceTest, ListingsLeaveOutWhatIsBlocked) {
  allow();
  std::string windows;
  answer([&](const fakeCall& c) -> base::Result<toolResult> {
    if (c.tool == "desktop_list_apps") {
      return textAnswer(
          R"({"version":"2.7","data":{"apps":[{"name":"Notes","bundle_id":"com.apple.Notes"},)"
          R"({"name":"System Settings","bundle_id":"com.apple.systempreferences"},)"
          R"({"name":"iTerm2","bundle_id":"com.googlecode.iterm2"},"odd"],"count":4},"ok":true})");
    }
    return textAnswer(windows);
  });
  EXPECT_EQ(
      call("desktop_list_apps"),
      R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{\"apps\":[{\"name\":\"Notes\",\"bundle_id\":\"com.apple.Notes\"},{\"name\":\"iTerm2\",\"bundle_id\":\"com.googlecode.iterm2\"},\"odd\"],\"count\":4},\"ok\":true,\"version\":\"2.7\"}"}]})");
  // Terminal apps go too while the terminal grant is off.
  ASSERT_TRUE(svc().SetGrant("terminal", false));
  EXPECT_EQ(
      call("desktop_list_apps"),
      R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{\"apps\":[{\"name\":\"Notes\",\"bundle_id\":\"com.apple.Notes\"},\"odd\"],\"count\":4},\"ok\":true,\"version\":\"2.7\"}"}]})");

  struct Case {
    std::string answer;
    std::string want;
  };
  const std::string blocked =
      R"({"ok":false,"error":"blocked_app","message":"this app is blocked"})";
  const Case cases[] = {
      // Every window blocked: refused.
      {R"({"data":[{"id":"w1","app_name":"Keychain Access"},{"id":"w2","app_name":"Terminal"}]})",
       blocked},
      {R"({"data":{"windows":[{"id":"w1","app_name":"System Settings"}],"n":1}})", blocked},
      // No windows at all: passed on.
      {R"({"data":{"windows":[]}})",
       R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{\"windows\":[]}}"}]})"},
      // Some blocked: filtered, in either form.
      {R"({"data":{"windows":[{"id":"w1","app_name":"Notes"},{"id":"w2","app_name":"passwords"}],"n":2}})",
       R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{\"n\":2,\"windows\":[{\"id\":\"w1\",\"app_name\":\"Notes\"}]}}"}]})"},
      {R"({"data":[{"id":"w3","app_name":"Pelmora"},{"id":"w4","app_name":"Safari"}]})",
       R"({"ok":true,"content":[{"type":"text","text":"{\"data\":[{\"id\":\"w4\",\"app_name\":\"Safari\"}]}"}]})"},
  };
  for (const auto& c : cases) {
    windows = c.answer;
    EXPECT_EQ(call("desktop_list_windows", R"({"app":"Notes"})"), c.want) << c.answer;
  }
  // Windows of blocked apps are remembered too, so a call on one is refused.
  windows = R"({"data":[{"id":"w2","app_name":"Terminal"}]})";
  EXPECT_EQ(
      call("desktop_snapshot", R"({"app":"Notes","window_id":"w2"})"),
      R"({"ok":false,"error":"blocked_app","message":"this window belongs to a blocked app"})");
}

TEST_F(ServiceTest, AnUnknownWindowIsLookedUpOnce) {
  allow();
  answer([](const fakeCall& c) -> base::Result<toolResult> {
    if (c.tool == "desktop_list_windows") {
      return textAnswer(R"({"data":[{"id":"w9","app_name":"Notes"}]})");
    }
    return textAnswer(R"({"data":{}})");
  });
  EXPECT_EQ(call("desktop_snapshot", R"({"app":"Notes","window_id":" w9 "})"),
            R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{}}"}]})");
  EXPECT_EQ(call("desktop_snapshot", R"({"app":"Notes","window_id":"w9"})"),
            R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{}}"}]})");
  EXPECT_EQ(
      call("desktop_snapshot", R"({"app":"Notes","window_id":"w10"})"),
      R"({"ok":false,"error":"unknown_ref","message":"unknown window id. Use only ids from desktop_list_windows"})");
  auto lists = callsOf("desktop_list_windows");
  ASSERT_EQ(lists.size(), 2u);  // for w9 once, for w10 once
  EXPECT_EQ(lists[0].args, "{}");
}

TEST_F(ServiceTest, TheWaitOfDesktopWaitSetsItsTimeLimit) {
  allow();
  struct Case {
    std::string args;
    base::Duration limit;
  };
  const Case cases[] = {
      {R"({"element":"@s1:e1","timeout":2000})", 7s},
      {R"({"element":"@s1:e1","ms":1500,"timeout":3000})", 8s},
      {R"({"element":"@s1:e1","timeout":100000})", 50s},
      {R"({"element":"@s1:e1","ms":60000,"timeout":60000})", 50s},
      {R"({"action":"idle"})", 60s},
      {R"({"action":"idle","ms":0})", 60s},
  };
  answer([](const fakeCall& c) -> base::Result<toolResult> {
    if (c.tool == "desktop_snapshot")
      return textAnswer(R"({"data":{"snapshot_id":"s1","app":"Notes"}})");
    return textAnswer(R"({"data":{}})");
  });
  ASSERT_EQ(call("desktop_snapshot", R"({"app":"Notes"})").substr(0, 10), R"({"ok":true)");
  for (const auto& c : cases) {
    (void)call("desktop_wait", c.args);
    auto waits = callsOf("desktop_wait");
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits.back().limit, c.limit) << c.args;
  }
}

TEST_F(ServiceTest, ALaunchRefusedForStealingFocusIsSentAgainWithoutActivate) {
  allow();
  const std::string steal =
      R"({"code":"POLICY_DENIED","details":{"effect":"focus_steal"},"disposition":{"delivery":"not_delivered"}})";
  answer([&](const fakeCall& c) -> base::Result<toolResult> {
    if (c.tool == "desktop_list_apps") return textAnswer(R"({"data":{"apps":[]}})");
    if (c.args.find("activate") != std::string::npos) return errorAnswer(steal);
    return textAnswer(R"({"data":{"launched":true}})");
  });
  EXPECT_EQ(call("desktop_launch", R"({"app":"Notes","activate":true,"timeout":500})"),
            R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{\"launched\":true}}"}]})");
  auto launches = callsOf("desktop_launch");
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0].args, R"({"activate":true,"app":"Notes","timeout":500})");
  EXPECT_EQ(launches[1].args, R"({"app":"Notes","timeout":500})");
  // The preflight asked for the app first.
  EXPECT_EQ(callsOf("desktop_list_apps")[0].args, R"({"app":"Notes"})");

  // Without activate, or once more refused, the refusal stands: an engine error the remote
  // model reads.
  answer([&](const fakeCall& c) -> base::Result<toolResult> {
    if (c.tool == "desktop_list_apps") return textAnswer(R"({"data":{"apps":[]}})");
    return errorAnswer(steal);
  });
  const std::string refused =
      R"({"ok":true,"content":[{"type":"text","text":"{\"error\":{\"code\":\"POLICY_DENIED\",\"details\":{\"effect\":\"focus_steal\"},\"disposition\":{\"delivery\":\"not_delivered\"}}}"}],"isError":true})";
  EXPECT_EQ(call("desktop_launch", R"({"app":"Notes","activate":false})"), refused);
  EXPECT_EQ(callsOf("desktop_launch").size(), 3u);
  EXPECT_EQ(call("desktop_launch", R"({"app":"Notes","activate":true})"), refused);
  EXPECT_EQ(callsOf("desktop_launch").size(), 5u);
  EXPECT_EQ(untimed(logLines().back()),
            R"({"tool":"desktop_launch","app":"Notes","ok":false,"error":"engine:POLICY_DENIED"})");
}

TEST_F(ServiceTest, TheAppIsCheckedWithTheEngineFirst) {
  allow();
  std::string apps;
  answer([&](const fakeCall& c) -> base::Result<toolResult> {
    if (c.tool == "desktop_list_apps")
      return textAnswer(apps, apps.find("APP_NOT") != std::string::npos);
    return textAnswer(R"({"data":{}})");
  });
  struct Case {
    std::string apps;
    std::string want;
  };
  const std::string passed = R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{}}"}]})";
  const Case cases[] = {
      {R"({"data":{"apps":[{"name":"Notes","bundle_id":"com.apple.Notes"}]}})", passed},
      {R"({"error":{"code":"APP_NOT_FOUND","message":"no such app"}})", passed},
      {R"({"data":{"apps":[]}})", passed},
      // The name asked for resolves to a blocked app.
      {R"({"data":{"apps":[{"name":"Keychain Access","bundle_id":"com.apple.keychainaccess"}]}})",
       R"({"ok":false,"error":"blocked_app","message":"this app is blocked"})"},
      {R"({"data":{"apps":"none"}})",
       R"({"ok":false,"error":"engine_failed","message":"could not check the target app"})"},
      {R"(not json)",
       R"({"ok":false,"error":"engine_failed","message":"could not check the target app"})"},
  };
  for (const auto& c : cases) {
    apps = c.apps;
    EXPECT_EQ(call("desktop_find", R"({"app":"Keys","role":"button"})"), c.want) << c.apps;
  }
}

TEST_F(ServiceTest, AnswersOver8MiBAreNotSent) {
  allow();
  const std::string big(9 << 20, 'A');
  answer([&](const fakeCall& c) -> base::Result<toolResult> {
    if (c.tool == "desktop_list_apps") return textAnswer(R"({"data":{"apps":[]}})");
    if (c.tool == "desktop_screenshot") {
      return toolResult{.content = {{.type = "text", .text = R"({"data":{}})"},
                                    {.type = "image", .data = big, .mimeType = "image/png"}}};
    }
    return toolResult{.content = {{.type = "text", .text = R"({"error":{"code":"TOO_BIG"}})"},
                                  {.type = "text", .text = big}},
                      .isError = true};
  });
  EXPECT_EQ(
      call("desktop_screenshot", R"({"app":"Notes"})"),
      R"({"ok":false,"error":"engine_failed","message":"the result is over 8MB and was not sent. Narrow it with interactive_only, max_depth or root"})");
  EXPECT_EQ(
      call("desktop_snapshot", R"({"app":"Notes"})"),
      R"({"ok":false,"error":"engine_failed","message":"the result is over 8MB and was not sent"})");
  // Exactly 8 MiB is sent.
  answer([](const fakeCall&) -> base::Result<toolResult> {
    return toolResult{.content = {{.type = "text", .text = std::string(8 << 20, 'x')}}};
  });
  Result r = svc().Call(base::Context::Background(), "desktop_list_apps", "");
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(size(r), size_t{8} << 20);
}

TEST_F(ServiceTest, EngineErrorsBecomeAnswers) {
  allow();
  struct Case {
    const char* what;
    std::function<base::Result<toolResult>()> answer;
    std::string want;
    bool dropped;  // the engine was retired, so the next call starts another
  };
  const Case cases[] = {
      {"timeout", [] { return base::Result<toolResult>(base::Fail(errEngineTimeout)); },
       R"({"ok":false,"error":"timeout","message":"the engine did not finish in time and is restarting. Start again with desktop_snapshot"})",
       true},
      {"ended", [] { return base::Result<toolResult>(base::Fail(errEngineEnded)); },
       R"({"ok":false,"error":"engine_failed","message":"the engine stopped and is restarting. Start again with desktop_snapshot"})",
       true},
      {"other",
       [] { return base::Result<toolResult>(base::Fail("엔진 오류: " + std::string(400, 'e'))); },
       R"({"ok":false,"error":"engine_failed","message":"엔진 오류: )" +
           std::string(300 - 15, 'e') + R"("})",
       false},
      {"an error code",
       [] {
         return base::Result<toolResult>(errorAnswer(R"({"code":"ACTION_FAILED","message":"no"})"));
       },
       R"({"ok":true,"content":[{"type":"text","text":"{\"error\":{\"code\":\"ACTION_FAILED\",\"message\":\"no\"}}"}],"isError":true})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = starts().size();
    answer([&](const fakeCall&) { return c.answer(); });
    EXPECT_EQ(call("desktop_list_apps"), c.want);
    answer(nullptr);
    (void)call("desktop_list_apps");
    EXPECT_EQ(starts().size(), before + (before == 0 ? 1 : 0) + (c.dropped ? 1 : 0));
  }
}

TEST_F(ServiceTest, PermissionRefusals) {
  allow();
  // Accessibility is read before the first call and refuses it when it is off.
  permissions_ = R"({"ok":true,"data":{"accessibility":{"state":"not_determined"}}})";
  EXPECT_EQ(
      call("desktop_list_apps"),
      R"({"ok":false,"error":"perm_denied","message":"Pelmora has to be turned on in macOS Accessibility"})");
  EXPECT_EQ(svc().State().perm, "denied");
  EXPECT_EQ(svc().State().screen, "unknown");
  // The refusal opened the guide, which turns calls away until it ends.
  EXPECT_EQ(call("desktop_list_apps"), R"({"ok":false,"error":"guide_open"})");
  ASSERT_NO_FATAL_FAILURE(expireGuide());
  // An unreadable answer refuses without a verdict.
  setPermissions("{}");
  EXPECT_EQ(call("desktop_list_apps"),
            R"({"ok":false,"error":"engine_failed","message":"could not check permissions"})");
  // Screenshots also need Screen Recording; no other tool does.
  setPermissions(
      R"({"ok":true,"data":{"accessibility":{"state":"granted"},"screen_recording":{"state":"denied"}}})");
  EXPECT_EQ(call("desktop_list_apps").substr(0, 10), R"({"ok":true)");
  EXPECT_EQ(
      call("desktop_screenshot", R"({"app":"Notes"})"),
      R"({"ok":false,"error":"screen_denied","message":"Pelmora has to be turned on in macOS Screen Recording"})");
  EXPECT_TRUE(starts().size() <= 1u);

  // The engine's own refusal for lack of permission.
  setPermissions(
      R"({"ok":true,"data":{"accessibility":{"state":"granted"},"screen_recording":{"state":"granted"}}})");
  answer([](const fakeCall& c) -> base::Result<toolResult> {
    if (c.tool == "desktop_list_apps") return textAnswer(R"({"data":{"apps":[]}})");
    if (c.tool == "desktop_screenshot") {
      return errorAnswer(R"({"code":"PERM_DENIED","message":"Screen capture is not allowed"})");
    }
    return errorAnswer(R"({"code":"PERM_DENIED","message":"AX off"})");
  });
  EXPECT_EQ(
      call("desktop_screenshot", R"({"app":"Notes"})"),
      R"({"ok":false,"error":"screen_denied","message":"Pelmora has to be turned on in macOS Screen Recording"})");
  EXPECT_EQ(svc().State().screen, "denied");
  EXPECT_EQ(
      call("desktop_snapshot", R"({"app":"Notes"})"),
      R"({"ok":false,"error":"perm_denied","message":"Pelmora has to be turned on in macOS Accessibility"})");
  EXPECT_EQ(svc().State().perm, "denied");
}

TEST_F(ServiceTest, AStartThatFailsIsReportedAndEndsItsSession) {
  allow();
  startError_ = "엔진이 끝났습니다: " + std::string(400, 'x');
  EXPECT_EQ(
      call("desktop_list_apps"),
      R"({"ok":false,"error":"engine_failed","message":"the engine could not start: 엔진이 끝났습니다: )" +
          std::string(300 - 27, 'x') + R"("})");
  EXPECT_EQ(svc().State().engine, "failed");
  auto cli = subcommands();
  EXPECT_EQ(cli.back(), (Strings{"session", "end", "--session", "sess-2"}));
  // A later start that succeeds clears it.
  startError_.clear();
  EXPECT_EQ(call("desktop_list_apps").substr(0, 10), R"({"ok":true)");
  EXPECT_EQ(svc().State().engine, "ready");

  // No engine in the bundle.
  cfg.Locate = [] { return base::Result<std::string>(base::Fail(errNoEngine)); };
  auto none = New(cfg);
  EXPECT_EQ(base::json::Encode(none->Call(base::Context::Background(), "desktop_list_apps", "")),
            R"({"ok":false,"error":"engine_failed","message":"could not check permissions"})");
  // Past the permissions (read already), the engine's absence itself.
  none->setPerms("granted", "granted");
  EXPECT_EQ(base::json::Encode(none->Call(base::Context::Background(), "desktop_list_apps", "")),
            R"({"ok":false,"error":"engine_missing"})");
  EXPECT_EQ(none->State().engine, "failed");
}

TEST_F(ServiceTest, AnEngineStartedAsComputerControlWentOffIsDiscarded) {
  allow();
  bool switchOff = true;
  onStart_ = [&](bool) {
    if (std::exchange(switchOff, false)) {
      EXPECT_TRUE(svc().SetAllowed(false));
    }
  };
  EXPECT_EQ(call("desktop_list_apps"), kNotAllowed);
  ASSERT_EQ(engines().size(), 1u);
  EXPECT_EQ(engines()[0]->EndingForTesting(), "stop");
  EXPECT_EQ(subcommands().back(), (Strings{"session", "end", "--session", "sess-2"}));
  EXPECT_FALSE(svc().State().allowed);
}

TEST_F(ServiceTest, SwitchingOffRetiresTheEngineGently) {
  allow();
  int offs = 0;
  svc().OnTerminalOff = [&] { ++offs; };
  ASSERT_EQ(call("desktop_list_apps").substr(0, 10), R"({"ok":true)");
  ASSERT_TRUE(svc().SetAllowed(false));
  EXPECT_EQ(engines()[0]->EndingForTesting(), "stop");
  EXPECT_EQ(offs, 1);
  EXPECT_EQ(LoadConsent(dir_).Choice, "later");
  EXPECT_EQ(call("desktop_list_apps"), kNotAllowed);
  EXPECT_FALSE(svc().Busy());
}

TEST_F(ServiceTest, CloseEndsTheEngineOnceAndLaterCallsAreTurnedAway) {
  allow();
  auto rec = std::make_shared<fakeRecorder>();
  cfg.Recorder = rec;
  ASSERT_EQ(call("desktop_list_apps").substr(0, 10), R"({"ok":true)");
  svc().Close();
  svc().Close();
  EXPECT_EQ(rec->closes, 1);
  EXPECT_EQ(engines()[0]->EndingForTesting(), "stop");
  size_t ends = 0;
  for (const auto& c : subcommands()) ends += c.size() > 1 && c[0] == "session" && c[1] == "end";
  EXPECT_EQ(ends, 1u);
  EXPECT_EQ(call("desktop_list_apps"),
            R"({"ok":false,"error":"engine_failed","message":"the app is shutting down"})");
  // Recordings can still be asked after.
  EXPECT_EQ(
      call("desktop_record", R"({"action":"status"})"),
      R"({"ok":true,"content":[{"type":"text","text":"{\"ok\":true,\"status\":\"idle\"}"}]})");
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(ServiceTest, HeadedCallsAnswerAsABuildWithoutRealInput) {
  allow();
  answer([](const fakeCall& c) -> base::Result<toolResult> {
    if (c.tool == "desktop_list_apps") return textAnswer(R"({"data":{"apps":[]}})");
    if (c.tool == "desktop_snapshot")
      return textAnswer(R"({"data":{"snapshot_id":"s1","app":"Notes"}})");
    if (c.tool == "desktop_find") {
      return textAnswer(R"({"data":{"matches":[{"ref_id":"@s1:e2","role":"AXButton"}]}})");
    }
    return errorAnswer(
        R"({"code":"POLICY_DENIED","details":{"cause":"background_chord"},"disposition":{"delivery":"not_delivered"}})");
  });
  ASSERT_EQ(call("desktop_snapshot", R"({"app":"Notes"})").substr(0, 10), R"({"ok":true)");
  const std::string noKeys =
      R"({"ok":false,"error":"tool_denied","message":"real keys are not available in this build"})";
  struct Case {
    std::string tool, args, want;
  };
  const Case cases[] = {
      {"desktop_type", R"({"ref_id":"@s1:e1","text":"hi","headed":true})", noKeys},
      // A background click the engine could not deliver falls back to real input.
      {"desktop_click", R"({"ref_id":"@s1:e1"})", noKeys},
      {"desktop_press", R"({"app":"Notes","combo":"cmd+s"})", noKeys},
      {"desktop_mouse_click", R"({"app":"Notes","window_id":"w1","xy":"10,10"})",
       R"({"ok":false,"error":"tool_denied","message":"screen coordinates are not available in this build"})"},
      {"desktop_paste", R"({"app":"Notes","text":"a\tb"})",
       R"({"ok":false,"error":"tool_denied","message":"paste is not available in this build"})"},
      {"desktop_paste", R"({"app":"Notes"})",
       R"({"ok":false,"error":"tool_denied","message":"paste needs text"})"},
  };
  for (const auto& c : cases) {
    // The window of the mouse click is known.
    if (c.tool == "desktop_mouse_click") {
      answer([](const fakeCall& f) -> base::Result<toolResult> {
        if (f.tool == "desktop_list_windows")
          return textAnswer(R"({"data":[{"id":"w1","app_name":"Notes"}]})");
        return textAnswer(R"({"data":{"apps":[]}})");
      });
    }
    EXPECT_EQ(call(c.tool, c.args), c.want) << c.tool << " " << c.args;
  }
  // The headed calls started one companion engine, which shares the session.
  int headed = 0;
  for (const auto& s : starts()) headed += s.headed;
  EXPECT_EQ(headed, 1);
  EXPECT_EQ(starts().back().env.back(), "AGENT_DESKTOP_SESSION=sess-2");

  // The typing route of the paste needs no real input.
  answer([](const fakeCall& c) -> base::Result<toolResult> {
    if (c.tool == "desktop_list_apps") return textAnswer(R"({"data":{"apps":[]}})");
    if (c.tool == "desktop_find") {
      return textAnswer(R"({"data":{"matches":[{"ref_id":"@s2:e5","role":"AXTextField"}]}})");
    }
    return textAnswer(R"({"data":{"disposition":{"delivery":"delivered"}}})");
  });
  EXPECT_EQ(
      call("desktop_paste", R"({"app":"Notes","text":"가나다"})"),
      R"({"ok":true,"content":[{"type":"text","text":"{\"version\":\"2.7\",\"ok\":true,\"command\":\"paste\",\"data\":{\"app\":\"Notes\",\"chars\":3,\"clipboard\":\"not_used\",\"delivery\":\"delivered\",\"method\":\"type\"}}"}],"via":"background"})");
  EXPECT_EQ(callsOf("desktop_type").back().args, R"({"ref_id":"@s2:e5","text":"가나다"})");
}

TEST_F(ServiceTest, TheStateAndItsReports) {
  cfg.Available = false;
  EXPECT_EQ(
      base::json::Encode(svc().State()),
      R"({"allowed":false,"perm":"unknown","screen":"unknown","engine":"missing","engineVersion":"1.4.0","terminal":true})");

  auto s = New(Config{.GOOS = "darwin", .Dir = dir_, .Available = true, .Version = "2.0"});
  Strings sent;
  s->OnState = [&](const State& st) { sent.push_back(base::json::Encode(st)); };
  s->changed();
  s->changed();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0],
      R"({"allowed":false,"perm":"unknown","screen":"unknown","engine":"ready","engineVersion":"2.0","grants":{"physical":"on","terminal":"on"},"terminal":true})");
  s->SendState();
  EXPECT_EQ(sent.size(), 2u);
  ASSERT_TRUE(s->SetGrant("terminal", false));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(
      sent[2],
      R"({"allowed":false,"perm":"unknown","screen":"unknown","engine":"ready","engineVersion":"2.0","grants":{"physical":"on","terminal":"off"},"terminal":false})");
  s->setPerms("granted", "");
  s->setPerms("granted", "");
  EXPECT_EQ(sent.size(), 4u);
}

TEST_F(ServiceTest, SnapTakesAFreeTurnOnly) {
  allow();
  answer([](const fakeCall& c) -> base::Result<toolResult> {
    if (c.tool == "desktop_screenshot") {
      EXPECT_EQ(c.args, R"({"screen":0})");
      return toolResult{.content = {{.type = "text", .text = "{}"},
                                    {.type = "image", .data = "UE5H", .mimeType = "image/png"}}};
    }
    return textAnswer("{}");
  });
  auto [img, code] = svc().Snap(base::Context::Background());
  EXPECT_EQ(code, "");
  EXPECT_EQ(img, "PNG");

  answer([](const fakeCall&) -> base::Result<toolResult> { return textAnswer("{}"); });
  EXPECT_EQ(svc().Snap(base::Context::Background()).second, "engine_failed");
  answer([](const fakeCall&) -> base::Result<toolResult> {
    return errorAnswer(R"({"code":"PERM_DENIED","message":"no Screen access"})");
  });
  EXPECT_EQ(svc().Snap(base::Context::Background()).second, "screen_denied");
  EXPECT_EQ(svc().Snap(base::Context::Background()).second, "screen_denied");
  EXPECT_EQ(svc().State().screen, "denied");

  ASSERT_TRUE(svc().SetAllowed(false));
  EXPECT_EQ(svc().Snap(base::Context::Background()).second, "not_allowed");
}

TEST_F(ServiceTest, GrantsFromTheFile) {
  allow();
  int offs = 0;
  svc().OnTerminalOff = [&] { ++offs; };
  ASSERT_TRUE(SaveGrant(dir_, "terminal", false));
  EXPECT_TRUE(svc().TerminalOn());  // read when the service was made, or by the watch
  svc().reloadGrants();
  EXPECT_FALSE(svc().TerminalOn());
  EXPECT_EQ(offs, 1);
  svc().reloadGrants();
  EXPECT_EQ(offs, 1);
  EXPECT_EQ(svc().Grants(),
            (std::map<std::string, std::string>{{"physical", "on"}, {"terminal", "off"}}));

  // The watch reads the file on every tick until its context ends.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread watch([&, ctx = ctx] { svc().WatchGrants(ctx, 1s); });
  ASSERT_TRUE(SaveGrant(dir_, "terminal", true));
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(1s);
  EXPECT_TRUE(testkit::Eventually([&] { return svc().TerminalOn(); }));
  cancel();
  watch.join();

  EXPECT_EQ(base::ErrorText(svc().SetGrant("keyboard", false)), "unknown grant");
  EXPECT_FALSE(svc().needGrant(""));
  EXPECT_FALSE(svc().needGrant("physical"));
}

}  // namespace
}  // namespace pelmora::desktop
