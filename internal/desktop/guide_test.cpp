#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal/desktop/privacy.h"
#include "internal/desktop/service.h"
#include "internal/desktop/service_fixture.h"
#include "internal/testkit/wait.h"

namespace pelmora::desktop {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const Strings kGuideCommand{"permissions", "--guide"};

class GuideTest : public ServiceTest {
 protected:
  // Counts the notices of a ready computer control; call after the last change of `cfg`.
  void hook() {
    svc().OnGranted = [this] { ++granted_; };
  }

  // How many times the engine was asked to show its guide.
  int guideRuns() {
    int n = 0;
    for (const auto& c : subcommands()) n += c == kGuideCommand;
    return n;
  }
  // Reads the permissions into the service's state.
  void store(std::string_view ax, std::string_view screen) {
    setPermissions(permsOut(ax, screen));
    ASSERT_TRUE(svc().checkPerms());
  }
  // Lets the guide poll once (it must be waiting, or about to).
  void poll() {
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    clock_.Advance(svc().config().PollEvery);
  }
  // Polls until no guide task is left, at most `max` times.
  void pollUntilDone(int max) {
    for (int i = 0; i < max && svc().Guides() > 0; ++i) {
      if (clock_.WaitForWaiters(1, 100ms)) clock_.Advance(svc().config().PollEvery);
    }
    ASSERT_TRUE(testkit::Eventually([&] { return svc().Guides() == 0; }));
  }

  std::atomic<int> granted_{0};
};

// A fixture of its own for each case of a table.
struct probe : GuideTest {
  void TestBody() override {}
  using GuideTest::allow;
  using GuideTest::call;
  using GuideTest::cfg;
  using GuideTest::clock_;
  using GuideTest::dir_;
  using GuideTest::expireGuide;
  using GuideTest::granted_;
  using GuideTest::guideRuns;
  using GuideTest::hook;
  using GuideTest::panes;
  using GuideTest::pollUntilDone;
  using GuideTest::setPermissions;
  using GuideTest::store;
  using GuideTest::svc;
};

TEST_F(GuideTest, AnUnforcedGuideWaitsTwoMinutesAfterTheLast) {
  allow();
  hook();
  setPermissions(permsOut("denied", "granted"));
  EXPECT_EQ(
      call("desktop_click", R"({"ref_id":"@s1:e1"})"),
      R"({"ok":false,"error":"perm_denied","message":"Pelmora has to be turned on in macOS Accessibility"})");
  EXPECT_TRUE(svc().GuideOpen());
  ASSERT_TRUE(testkit::Eventually([&] { return guideRuns() == 1; }));
  EXPECT_EQ(call("desktop_click", R"({"ref_id":"@s1:e1"})"),
            R"({"ok":false,"error":"guide_open"})");

  // Granted while it polls: the guide ends at its next poll, and calls pass the guide check.
  setPermissions(permsOut("granted", "granted"));
  poll();
  ASSERT_TRUE(testkit::Eventually([&] { return !svc().GuideOpen() && svc().Guides() == 0; }));
  EXPECT_EQ(granted_, 1) << "the guide started armed";

  // Lost again within two minutes of the guide's start: refused, and no new guide.
  ASSERT_NO_FATAL_FAILURE(store("denied", "granted"));
  clock_.Advance(2min - 3s - 1ms);
  EXPECT_EQ(
      call("desktop_click", R"({"ref_id":"@s1:e1"})"),
      R"({"ok":false,"error":"perm_denied","message":"Pelmora has to be turned on in macOS Accessibility"})");
  EXPECT_FALSE(svc().GuideOpen());
  EXPECT_EQ(svc().Guides(), 0);
  // Two minutes after it: a new guide.
  clock_.Advance(1ms);
  EXPECT_EQ(
      call("desktop_click", R"({"ref_id":"@s1:e1"})"),
      R"({"ok":false,"error":"perm_denied","message":"Pelmora has to be turned on in macOS Accessibility"})");
  EXPECT_TRUE(svc().GuideOpen());
  ASSERT_TRUE(testkit::Eventually([&] { return guideRuns() == 2; }));
  // A forced start never opens a second guide beside a running one.
  svc().startGuide(true);
  EXPECT_EQ(svc().Guides(), 1);
  ASSERT_NO_FATAL_FAILURE(expireGuide());
}

TEST_F(GuideTest, AForcedGuideStartsWithinTwoMinutes) {
  allow();
  hook();
  ASSERT_NO_FATAL_FAILURE(store("denied", "denied"));
  svc().startGuide(false);
  EXPECT_TRUE(svc().GuideOpen());
  setPermissions(permsOut("granted", "granted"));
  poll();
  ASSERT_TRUE(testkit::Eventually([&] { return svc().Guides() == 0; }));
  EXPECT_EQ(granted_, 1);
  svc().startGuide(false);
  EXPECT_FALSE(svc().GuideOpen());
  svc().startGuide(true);
  EXPECT_TRUE(svc().GuideOpen());
  ASSERT_NO_FATAL_FAILURE(expireGuide());
  EXPECT_EQ(granted_, 1) << "a guide that started with nothing missing gives no notice";
}

TEST_F(GuideTest, AccessibilityEndsTheGuideAndScreenRecordingIsAwaitedForTheNotice) {
  cfg.GuideFor = 30s;
  allow();
  hook();
  setPermissions(permsOut("denied", "denied"));
  svc().Activate(true);
  EXPECT_EQ(panes(), Strings{std::string(kPaneAccessibility)});
  EXPECT_TRUE(svc().GuideOpen());

  // Accessibility arrives: the guide closes, and waits for Screen Recording before the notice.
  setPermissions(permsOut("granted", "denied"));
  poll();
  ASSERT_TRUE(testkit::Eventually([&] { return !svc().GuideOpen(); }));
  EXPECT_EQ(granted_, 0);
  EXPECT_EQ(call("desktop_list_apps").substr(0, 10), R"({"ok":true)");
  // While it waits, a second waiter gives up at once.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_FALSE(svc().waitScreen(clock_.Now() + 1h));
  EXPECT_EQ(svc().Guides(), 1);

  setPermissions(permsOut("granted", "granted"));
  poll();
  ASSERT_TRUE(testkit::Eventually([&] { return granted_ == 1; }));
  ASSERT_TRUE(testkit::Eventually([&] { return svc().Guides() == 0; }));
  EXPECT_FALSE(svc().takeArmed()) << "each arming gives one notice";
  EXPECT_EQ(guideRuns(), 1);
}

TEST_F(GuideTest, NoNoticeWhenScreenRecordingMissesTheDeadline) {
  cfg.GuideFor = 30s;
  allow();
  hook();
  setPermissions(permsOut("denied", "denied"));
  svc().Activate(true);
  setPermissions(permsOut("granted", "denied"));
  poll();
  ASSERT_TRUE(testkit::Eventually([&] { return !svc().GuideOpen(); }));
  ASSERT_NO_FATAL_FAILURE(pollUntilDone(20));
  EXPECT_EQ(granted_, 0);
  EXPECT_EQ(svc().State().screen, "denied");
}

TEST_F(GuideTest, TheDeadlineEndsAGuideThatNeverSawAccessibility) {
  // The engine's answer unreadable, or no engine at all: then it is not asked for its guide,
  // and the guide polls all the same.
  for (bool found : {true, false}) {
    SCOPED_TRACE(found ? "unreadable answer" : "no engine");
    probe t;
    t.cfg.GuideFor = 30s;
    if (!found) t.cfg.Locate = [] { return base::Result<std::string>(base::Fail("없음")); };
    t.allow();
    t.hook();
    t.setPermissions("not json");
    t.svc().startGuide(true);
    ASSERT_NO_FATAL_FAILURE(t.pollUntilDone(20));
    EXPECT_FALSE(t.svc().GuideOpen());
    EXPECT_EQ(t.granted_, 0);
    EXPECT_EQ(t.guideRuns(), found ? 1 : 0);
  }
}

TEST_F(GuideTest, SwitchingOffOrClosingStopsTheGuide) {
  struct Case {
    std::string name;
    std::function<void(Service&)> stop;
    std::string after;  // the answer to a call afterwards
  };
  const Case cases[] = {
      {"off", [](Service& s) { ASSERT_TRUE(s.SetAllowed(false)); },
       R"({"ok":false,"error":"not_allowed"})"},
      {"close", [](Service& s) { s.Close(); },
       R"({"ok":false,"error":"engine_failed","message":"the app is shutting down"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe t;
    t.allow();
    t.setPermissions(permsOut("denied", "granted"));
    t.hook();
    t.svc().Activate(true);
    ASSERT_TRUE(t.svc().GuideOpen());
    ASSERT_TRUE(t.clock_.WaitForWaiters(1));
    c.stop(t.svc());
    EXPECT_FALSE(t.svc().GuideOpen());
    // The task ends without time passing.
    ASSERT_TRUE(testkit::Eventually([&] { return t.svc().Guides() == 0; }));
    t.setPermissions(permsOut("granted", "granted"));
    EXPECT_EQ(t.call("desktop_list_apps"), c.after);
    EXPECT_EQ(t.granted_, 0);
    // No guide comes back once the service is off or closed.
    t.svc().startGuide(true);
    EXPECT_EQ(t.svc().GuideOpen(), c.name == "off");
    if (t.svc().GuideOpen()) {
      ASSERT_TRUE(t.svc().SetAllowed(false));
      ASSERT_TRUE(testkit::Eventually([&] { return t.svc().Guides() == 0; }));
    }
  }
}

TEST_F(GuideTest, ActivateOpensThePaneOfTheMissingPermission) {
  struct Case {
    std::string ax, screen;
    bool open;
    Strings panes;
    bool guide;
    int granted;
  };
  const Case cases[] = {
      {"granted", "granted", true, {}, false, 1},
      {"granted", "", true, {}, false, 1},  // Screen Recording unknown is not missing
      {"granted", "granted", false, {}, false, 0},
      {"denied", "granted", false, {}, false, 0},
      {"denied", "granted", true, {std::string(kPaneAccessibility)}, true, 0},
      {"denied", "denied", true, {std::string(kPaneAccessibility)}, true, 0},
      {"granted", "denied", true, {std::string(kPaneScreenCapture)}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ax + "/" + c.screen + (c.open ? " open" : ""));
    probe t;
    t.allow();
    t.setPermissions(c.screen.empty()
                         ? R"({"ok":true,"data":{"accessibility":{"state":"granted"}}})"
                         : permsOut(c.ax, c.screen));
    t.hook();
    t.svc().Activate(c.open);
    EXPECT_EQ(t.panes(), c.panes);
    EXPECT_EQ(t.svc().GuideOpen(), c.guide);
    EXPECT_EQ(t.granted_, c.granted);
    if (c.guide) {
      ASSERT_NO_FATAL_FAILURE(t.expireGuide());
    }
  }
}

TEST_F(GuideTest, ThePermissionButtonsOpenAPaneAndAGuideWhenOneIsMissing) {
  struct Case {
    std::string kind, ax, screen;
    std::string pane;
    bool guide;
  };
  const std::string ax(kPaneAccessibility), sc(kPaneScreenCapture);
  const Case cases[] = {
      {"screen", "granted", "granted", sc, false}, {"screen", "granted", "denied", sc, true},
      {"ax", "granted", "denied", ax, false},      {"ax", "denied", "granted", ax, true},
      {"", "granted", "denied", sc, true},         {"", "denied", "denied", ax, true},
      {"other", "granted", "granted", sc, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.ax + "/" + c.screen);
    probe t;
    t.allow();
    ASSERT_NO_FATAL_FAILURE(t.store(c.ax, c.screen));
    t.svc().OpenGuideFor(c.kind);
    EXPECT_EQ(t.panes(), Strings{c.pane});
    EXPECT_EQ(t.svc().GuideOpen(), c.guide);
    if (c.guide) {
      ASSERT_NO_FATAL_FAILURE(t.expireGuide());
    }
  }

  // Nothing while computer control is not allowed, or on a build without it.
  probe later;
  ASSERT_TRUE(SaveConsent(later.dir_, "later", "", false));
  later.svc().OpenGuide();
  probe missing;
  missing.cfg.Available = false;
  missing.allow();
  missing.svc().OpenGuideFor("ax");
  for (auto* t : {&later, &missing}) {
    EXPECT_TRUE(t->panes().empty());
    EXPECT_FALSE(t->svc().GuideOpen());
  }
}

TEST_F(GuideTest, ResetPerm) {
  struct Case {
    std::string name;
    std::string kind;
    std::string permissions;      // what the engine answers
    const base::ErrorKind* want;  // nullptr: success
    std::string text;             // the error's text
    Strings resets;               // the privacy services the reset hook was given
    bool guide;
    std::string resetError;  // the reset hook fails with this
    bool allowed = true;
    bool hook = true;
  };
  const std::string granted = permsOut("granted", "granted");
  const std::string denied = permsOut("denied", "denied");
  const Case cases[] = {
      {"bad kind", "camera", denied, &errResetBad, "bad", {}, false, ""},
      {"empty kind", "", denied, &errResetBad, "bad", {}, false, ""},
      {"not allowed", "ax", denied, &errResetUnsupported, "unsupported", {}, false, "", false},
      {"no hook", "ax", denied, &errResetUnsupported, "unsupported", {}, false, "", true, false},
      {"unreadable", "ax", "{}", &errResetUnknown, "unknown", {}, false, ""},
      {"ax granted", "ax", granted, &errResetGranted, "granted", {}, false, ""},
      {"screen not reported",
       "screen",
       R"({"ok":true,"data":{"accessibility":{"state":"granted"}}})",
       &errResetUnknown,
       "unknown",
       {},
       false,
       ""},
      {"ax denied", "ax", denied, nullptr, "", {"Accessibility"}, true, ""},
      {"screen denied",
       "screen",
       permsOut("granted", "denied"),
       nullptr,
       "",
       {"ScreenCapture"},
       true,
       ""},
      {"reset fails",
       "screen",
       denied,
       &errResetFailed,
       "failed: exit status 1: tccutil: no such service",
       {"ScreenCapture"},
       false,
       "exit status 1: tccutil: no such service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe t;
    Strings resets;
    if (c.hook) {
      t.cfg.ResetPerm = [&](const std::string& service) -> base::Status {
        resets.push_back(service);
        if (!c.resetError.empty()) return base::Fail(c.resetError);
        return {};
      };
    }
    if (c.allowed) t.allow();
    t.setPermissions(c.permissions);
    auto st = t.svc().ResetPerm(c.kind);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().Text();
      std::string pane(c.kind == "ax" ? kPaneAccessibility : kPaneScreenCapture);
      EXPECT_EQ(t.panes(), Strings{pane});
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.want));
      EXPECT_EQ(st.error().Text(), c.text);
      EXPECT_TRUE(t.panes().empty());
    }
    EXPECT_EQ(resets, c.resets);
    EXPECT_EQ(t.svc().GuideOpen(), c.guide);
    if (c.guide) {
      ASSERT_NO_FATAL_FAILURE(t.expireGuide());
    }
  }

  // "granted" stores the fresh reading.
  probe t;
  t.cfg.ResetPerm = [](const std::string&) { return base::Status(); };
  t.allow();
  t.setPermissions(permsOut("granted", "denied"));
  EXPECT_FALSE(t.svc().ResetPerm("ax"));
  EXPECT_EQ(t.svc().State().perm, "granted");
  EXPECT_EQ(t.svc().State().screen, "denied");
}

}  // namespace
}  // namespace pelmora::desktop
