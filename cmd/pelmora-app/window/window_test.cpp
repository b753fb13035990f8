// The window part on a fake shell: hooks, tray, menus, opening and closing, zoom, notices and
// the ways the application ends.
#include "cmd/pelmora-app/window/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/test_process.h"
#include "cmd/pelmora-app/window/fake_shell_test.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;
using testkit::Eventually;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    d_ = newDepsAt(TestProcess(home_.path(), "en"), "");
    d_->api = svc_.BaseURL();
    d_->notify = [this](const std::string& text) {
      std::lock_guard lk(mu_);
      systemNotes_.push_back(text);
    };
    a_ = newApp(base::Context::Background(), d_, "tok");
    parts_.exitNow = [this](int code) { exitNow_ = code; };
    parts_.requestsEvery = 20ms;
    parts_.exitWait = 2s;
    parts_.quitCleanup = [this] {
      std::lock_guard lk(mu_);
      cleanups_.push_back(a_->ctx.Done() ? "after-cancel" : "before-cancel");
    };
  }
  void TearDown() override {
    if (runner_.valid()) {
      sh_->Quit();
      runner_.wait();
    }
    a_->cancel();
    a_->waitTasks();
  }

  // Starts runWindow on its own thread and waits for the loop to start.
  void start() {
    runner_ = std::async(std::launch::async, [this] { return runWindowOn(a_, sh_, parts_); });
    ASSERT_TRUE(Eventually([&] { return svc_.Connections() > 0; }));
  }
  int finish() {
    EXPECT_EQ(runner_.wait_for(20s), std::future_status::ready);
    return runner_.get();
  }
  std::string log() { return testkit::ReadText(d_->dir() + "/update.log").value_or(""); }
  std::string file() { return d_->dir() + "/window.json"; }
  template <class F>
  auto hook(F app::*member) {
    std::lock_guard lk(a_->mu);
    return (*a_).*member;
  }
  // A snapshot of the open windows, taken on the main thread.
  struct winView {
    winSize size, min;
    double zoom;
    rgb bg;
    std::string title;
  };
  std::vector<winView> windows() {
    std::vector<winView> out;
    sh_->OnMainWait([&] {
      for (auto* w : sh_->Windows()) {
        out.push_back({w->size, w->min, w->zoom, w->opts.background, w->opts.title});
      }
    });
    return out;
  }

  testkit::DevService svc_;
  testkit::TempDir home_;
  std::shared_ptr<deps> d_;
  std::shared_ptr<app> a_;
  std::shared_ptr<fakeShell> sh_ = std::make_shared<fakeShell>();
  windowParts parts_;
  std::future<int> runner_;
  std::atomic<int> exitNow_{-1};
  std::mutex mu_;
  std::vector<std::string> systemNotes_, cleanups_;
};

TEST_F(WindowTest, AShellThatCannotStartLeavesNoHookAndRunsTheLoopAlone) {
  for (bool loaded : {false, true}) {
    SCOPED_TRACE(loaded);
    auto a = newApp(base::Context::Background(), d_, "tok");
    a->offerExit(7);
    base::Result<std::shared_ptr<shell>> sh = base::Fail("no display");
    if (loaded) {
      auto fake = std::make_shared<fakeShell>();
      fake->runFail = "no display";
      sh = fake;
    }
    EXPECT_EQ(runWindowOn(a, sh, parts_), 7);
    std::lock_guard lk(a->mu);
    EXPECT_FALSE(a->hasWindow);
    EXPECT_FALSE(a->onLink || a->onDesktop || a->notify || a->notifyRun || a->notifyAuth ||
                 a->windowWatching || a->windowOpen || a->closeWindow || a->raiseWindow ||
                 a->showWindow || a->copyText || a->emitWin || a->zoomWin);
    a->cancel();
    a->waitTasks();
  }
  auto lines = testkit::Lines(log());
  ASSERT_EQ(lines.size(), 2u) << log();
  for (const auto& l : lines)
    EXPECT_TRUE(l.ends_with(" 창 시작 실패, 창 없이 돈다: no display")) << l;
}

TEST_F(WindowTest, QuitFromTheTrayCleansUpBeforeTheAppEnds) {
  start();
  EXPECT_TRUE(hook(&app::hasWindow));
  EXPECT_TRUE(hook(&app::onLink) && hook(&app::zoomWin) && hook(&app::emitWin));
  {
    std::lock_guard lk(sh_->mu_);
    std::vector<std::string> ids, labels;
    // As built: the link may already have changed the status line since.
    for (const auto& i : sh_->trayBuilt) {
      ids.push_back(i.id);
      labels.push_back(i.label);
    }
    // No computer control in this app: neither its checkbox nor the permission item.
    EXPECT_EQ(ids, (std::vector<std::string>{"status", "", "open", "dashboard", "", "quit"}));
    EXPECT_EQ(labels[0], "Reconnecting to the server");
    EXPECT_EQ(labels[2], "Open Pelmora");
    EXPECT_EQ(sh_->trayTip, "Pelmora");
  }
  sh_->Choose("quit");
  EXPECT_EQ(finish(), 0);
  std::lock_guard lk(mu_);
  EXPECT_EQ(cleanups_, (std::vector<std::string>{"before-cancel"}));
  EXPECT_TRUE(a_->ctx.Done());
}

// After Quit the chat side still has last words for the service (the ends of its runs, its
// last uploads): the link stays up until its shutdown has returned, and ends after it.
TEST_F(WindowTest, QuitKeepsTheLinkUpUntilTheChatSideHasShutDown) {
  std::atomic<int> sent{-1};
  a_->parts.chatShutdown = [this, &sent] { sent = a_->client->SendChatDel("last-words") ? 1 : 0; };
  start();
  ASSERT_TRUE(Eventually([&] { return hook(&app::online); }));
  sh_->Choose("quit");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(sent, 1);
  auto dels = svc_.WaitForFrames("chat_del");
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(dels[0].data, R"({"chatId":"last-words","t":"chat_del"})");
  auto conn = svc_.WaitForEnd(1);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->open);
}

TEST_F(WindowTest, ThePermissionSettingsItemOpensTheGuideWithNoKindOffTheMainThread) {
  // Computer control in a macOS build: the tray carries its checkbox and the permission item.
  d_->goos = "darwin";
  d_->desktopAvail = true;
  a_ = newApp(base::Context::Background(), d_, "tok");
  a_->parts.loops.clear();  // no consent or permission loop reaching for the engine
  std::mutex mu;
  std::vector<std::string> kinds;
  std::atomic<bool> onMain{true};
  parts_.bridge.openGuide = [&](const std::string& kind) {
    onMain = sh_->OnMain();
    std::lock_guard lk(mu);
    kinds.push_back(kind);
  };
  start();
  {
    std::lock_guard lk(sh_->mu_);
    std::vector<std::string> ids;
    for (const auto& i : sh_->trayBuilt) ids.push_back(i.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"status", "", "open", "desktop", "desktopPerm",
                                             "dashboard", "", "quit"}));
  }
  sh_->Choose("desktopPerm");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !kinds.empty();
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(kinds, std::vector<std::string>{""});
  // The guide may wait on the engine: never on the thread the tray and the window share.
  EXPECT_FALSE(onMain);
}

TEST_F(WindowTest, TheLoopsExitCodeEndsTheShell) {
  start();
  a_->offerExit(5);
  EXPECT_EQ(finish(), 5);
  EXPECT_EQ(exitNow_, -1);
}

TEST_F(WindowTest, SeventyFiveEndsTheProcessAtOnce) {
  parts_.exitWait = 100ms;
  start();
  a_->offerExit(75);
  ASSERT_TRUE(Eventually([&] { return exitNow_ == 75; }));
  // The process would be gone; here the shell is ended by hand and no code came.
  sh_->Choose("quit");
  EXPECT_EQ(finish(), 0);
}

TEST_F(WindowTest, OpeningTwiceMakesOneWindowAndReopeningTakesTheSavedZoomAndTheme) {
  start();
  sh_->Choose("open");
  sh_->Choose("open");
  auto w = windows();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(sh_->Count("new"), 1u);
  EXPECT_EQ(w[0].size, (winSize{960, 680}));
  EXPECT_EQ(w[0].min, (winSize{720, 520}));
  EXPECT_EQ(w[0].zoom, 1);
  EXPECT_EQ(w[0].bg, (rgb{246, 247, 247}));
  EXPECT_EQ(w[0].title, "Pelmora");
  EXPECT_TRUE(hook(&app::windowOpen)());

  hook (&app::closeWindow)();
  ASSERT_TRUE(Eventually([&] { return !hook(&app::windowOpen)(); }));
  testkit::WriteText(file(), R"({"zoom":1.5,"theme":"dark"})");
  sh_->Choose("open");
  w = windows();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(sh_->Count("new"), 2u);
  EXPECT_EQ(w[0].size, (winSize{1080, 780}));
  EXPECT_EQ(w[0].min, (winSize{1080, 780}));
  EXPECT_EQ(w[0].zoom, 1.5);
  EXPECT_EQ(w[0].bg, (rgb{8, 9, 10}));
  std::lock_guard lk(a_->mu);
  EXPECT_EQ(a_->zoomAt, 1.5);
}

TEST_F(WindowTest, ASmallScreenLowersTheZoomAndSystemThemeFollowsTheSystem) {
  sh_->workArea = winSize{1000, 700};
  sh_->dark = true;
  testkit::WriteText(file(), R"({"zoom":1.5,"theme":"system"})");
  start();
  sh_->Choose("open");
  auto w = windows();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].min, (winSize{900, 650}));
  EXPECT_EQ(w[0].zoom, 1.25);
  EXPECT_EQ(w[0].bg, (rgb{8, 9, 10}));
  // A step from the menu saves what the screen allows.
  auto r = hook(&app::zoomWin);
  ASSERT_TRUE(r);
  sh_->OnMainWait([&] { sh_->Windows()[0]->ev.key(winKey::zoomIn); });
  ASSERT_TRUE(Eventually([&] {
    return testkit::ReadText(file()).value_or("").find("\"zoom\":1.25") != std::string::npos;
  }));
}

TEST_F(WindowTest, ZoomKeysSaveTheStepKeepOtherMembersAndTellThePage) {
  testkit::WriteText(file(), R"({"other":{"x":[1,2]},"zoom":1})");
  start();
  sh_->Choose("open");
  ASSERT_EQ(windows().size(), 1u);
  sh_->OnMainWait([&] { sh_->Windows()[0]->ev.key(winKey::zoomIn); });
  ASSERT_TRUE(Eventually(
      [&] { return testkit::ReadText(file()) == R"({"other":{"x":[1,2]},"zoom":1.1})"; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(sh_->mu_);
    return !sh_->emitted.empty();
  }));
  {
    std::lock_guard lk(sh_->mu_);
    EXPECT_NE(std::find(sh_->emitted.begin(), sh_->emitted.end(),
                        std::pair<std::string, std::string>{"zoom", "1.1"}),
              sh_->emitted.end());
  }
  EXPECT_EQ(windows()[0].min, (winSize{792, 572}));
  // A window in full screen keeps its size; its minimum and page zoom follow.
  sh_->OnMainWait([&] {
    sh_->Windows()[0]->fullscreen = true;
    sh_->Windows()[0]->ev.key(winKey::zoomIn);
  });
  ASSERT_TRUE(Eventually([&] { return windows()[0].zoom == 1.25; }));
  auto w = windows()[0];
  EXPECT_EQ(w.min, (winSize{900, 650}));
  EXPECT_EQ(w.size, (winSize{960, 680}));
  // Reload and close go to the window itself.
  sh_->OnMainWait([&] { sh_->Windows()[0]->ev.key(winKey::forceReload); });
  sh_->OnMainWait([&] { sh_->Windows()[0]->ev.key(winKey::close); });
  EXPECT_EQ(sh_->Count("reload:force"), 1u);
  EXPECT_TRUE(windows().empty());
}

TEST_F(WindowTest, TheMarkerOpensOrRaisesTheWindowAndNudgesTheUpdater) {
  // The update loop would take the nudge before the test could see it.
  a_->parts.loops.clear();
  start();
  testkit::WriteText(d_->dir() + "/open-window", "");
  ASSERT_TRUE(Eventually([&] { return windows().size() == 1; }));
  ASSERT_TRUE(
      Eventually([&] { return a_->nudge.TryPop() == std::optional<std::string>("reopen"); }));
  testkit::WriteText(d_->dir() + "/open-window", "");
  ASSERT_TRUE(Eventually([&] { return !testkit::PathExists(d_->dir() + "/open-window"); }));
  ASSERT_TRUE(Eventually([&] { return sh_->Count("focus") == 2; }));
  EXPECT_EQ(sh_->Count("new"), 1u);
}

TEST_F(WindowTest, TheTrayTextChangesOnlyWithTheState) {
  start();
  // The service link comes up with the account's e-mail.
  ASSERT_TRUE(Eventually([&] { return sh_->Count("label:Connected · dev@pelmora.test") == 1; }));
  auto onLink = hook(&app::onLink);
  onLink();
  onLink();
  sh_->OnMainWait([] {});
  EXPECT_EQ(sh_->Count("label:"), 1u);
  EXPECT_EQ(sh_->Count("dot:"), 0u);
}

TEST_F(WindowTest, NoticesClicksAndTheAskingForPermission) {
  parts_.runNoteClicked = [](const std::string& id) {
    return id.starts_with("qb-run|") && id.size() > 7 && id.find('|', 7) == std::string::npos;
  };
  start();
  hook (&app::notify)("hello");
  ASSERT_EQ(sh_->Count("note:qb-desktop|Pelmora|hello"), 1u);
  ASSERT_TRUE(hook(&app::notifyRun)("qb-run|c1", "Done", "title"));
  EXPECT_EQ(sh_->Count("note:qb-run|c1|Done|title"), 1u);
  auto auth = hook(&app::notifyAuth)();
  ASSERT_TRUE(auth);
  EXPECT_TRUE(*auth);

  sh_->Click("qb-run|c1");  // claimed by the chat side
  sh_->Click("qb-run|");    // not an end-of-run notice: opens the window
  ASSERT_TRUE(Eventually([&] { return windows().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return sh_->Count("ask") == 1; }));
  hook (&app::closeWindow)();
  ASSERT_TRUE(Eventually([&] { return windows().empty(); }));
  sh_->Click("qb-desktop");
  ASSERT_TRUE(Eventually([&] { return windows().size() == 1; }));
  EXPECT_EQ(sh_->Count("new"), 2u);
  sh_->OnMainWait([] {});
  EXPECT_EQ(sh_->Count("ask"), 1u);  // once per process
  std::lock_guard lk(mu_);
  EXPECT_TRUE(systemNotes_.empty());
}

TEST_F(WindowTest, WithoutTheNotificationServiceNoticesFallBack) {
  sh_->notesFail = "no server";
  start();
  hook (&app::notify)("hello");
  auto run = hook(&app::notifyRun)("qb-run|c1", "Done", "title");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Text(), "알림 꺼짐");
  auto auth = hook(&app::notifyAuth)();
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().Text(), "알림 꺼짐");
  sh_->Choose("open");
  ASSERT_EQ(windows().size(), 1u);
  sh_->OnMainWait([] {});
  EXPECT_EQ(sh_->Count("ask"), 0u);
  EXPECT_EQ(sh_->Count("note:"), 0u);
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(systemNotes_, (std::vector<std::string>{"hello"}));
  }
  EXPECT_NE(log().find("알림을 못 켬, 창은 연다: no server"), std::string::npos) << log();
}

TEST_F(WindowTest, APostThatFailsGoesToTheSystemNotifier) {
  sh_->postFail = "refused";
  start();
  hook (&app::notify)("hello");
  std::lock_guard lk(mu_);
  EXPECT_EQ(systemNotes_, (std::vector<std::string>{"hello"}));
  EXPECT_NE(log().find("알림 실패: refused"), std::string::npos) << log();
}

TEST_F(WindowTest, WatchingNeedsAnOpenFocusedWindow) {
  start();
  auto watching = hook(&app::windowWatching);
  EXPECT_FALSE(watching());
  sh_->Choose("open");
  ASSERT_EQ(windows().size(), 1u);
  EXPECT_TRUE(watching());
  sh_->OnMainWait([&] { sh_->Windows()[0]->minimised = true; });
  EXPECT_FALSE(watching());
}

TEST_F(WindowTest, ShowingASectionTellsOnlyAnOpenWindow) {
  start();
  auto show = hook(&app::showWindow);
  show("quick");
  ASSERT_EQ(windows().size(), 1u);
  show("spaces");
  std::lock_guard lk(sh_->mu_);
  std::vector<std::pair<std::string, std::string>> sections;
  for (const auto& e : sh_->emitted) {
    if (e.first == "section") sections.push_back(e);
  }
  EXPECT_EQ(sections, (std::vector<std::pair<std::string, std::string>>{{"section", "spaces"}}));
}

}  // namespace
}  // namespace pelmora::cmd
