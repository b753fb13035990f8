#include "cmd/pelmora-app/window/notices.h"

#include <gtest/gtest.h>

#include "cmd/pelmora-app/window/relay_fixture_test.h"
#include "internal/base/json.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;

TEST(RunNotifyIDTest, OnlyThePrefixWithOneChatIdIsAnEndOfRunNotice) {
  struct Case {
    std::string id;
    std::string chat;
    bool ok;
  };
  const Case cases[] = {
      {"qb-run|abc", "abc", true}, {"qb-run|", "", false}, {"qb-run|a|b", "", false},
      {"qb-desktop", "", false},   {"qb-run", "", false},  {"qb-run|x y", "x y", true},
      {"xqb-run|abc", "", false},  {"", "", false},
  };
  for (const auto& c : cases) {
    auto [chat, ok] = parseRunNotifyID(c.id);
    EXPECT_EQ(chat, c.chat) << c.id;
    EXPECT_EQ(ok, c.ok) << c.id;
  }
}

TEST(NotifyTitleTest, TrimsAndCutsAtSixtyCharacters) {
  const std::string sixty(60, 'a');
  std::string hangul;
  for (int i = 0; i < 61; ++i) hangul += "가";
  std::string hangul60;
  for (int i = 0; i < 60; ++i) hangul60 += "가";
  struct Case {
    std::string title;
    std::string want;
  };
  const Case cases[] = {
      {sixty, sixty},
      {sixty + "b", sixty + "…"},
      {"  " + sixty + "\n", sixty},
      {hangul, hangul60 + "…"},
      {" \t\u3000 ", "fallback"},
      {"", "fallback"},
      {" Sort my inbox ", "Sort my inbox"},
  };
  for (const auto& c : cases) EXPECT_EQ(notifyTitle(c.title, "fallback"), c.want) << c.title;
}

link::ServerMsg quickSettings(int64_t rev, std::optional<bool> done, bool withSettings = true) {
  link::ServerMsg m;
  m.T = "quick_settings";
  m.Rev = rev;
  if (withSettings) {
    m.Settings.emplace();
    if (done) m.Settings->Notify = link::NotifyBody{.Done = done};
  }
  return m;
}

using NoticeTest = RelayTest;

bool notifyOff(app& a) {
  std::lock_guard lk(a.mu);
  return a.notifySw.off;
}

TEST_F(NoticeTest, TheSwitchTakesTheFirstSettingsAfterReadyThenOnlyNewerOnes) {
  struct Step {
    std::string what;  // "ready" or a settings message
    int64_t rev;
    std::optional<bool> done;
    bool withSettings;
    bool off;  // after the step
  };
  const Step steps[] = {
      {"settings", 5, false, true, true},
      {"settings", 5, true, true, true},
      {"settings", 6, true, true, false},
      {"settings", 7, false, true, true},
      {"ready", 0, {}, true, false},
      {"settings", 1, false, true, true},
      {"ready", 0, {}, true, false},
      {"settings", 3, {}, false, false},
      {"settings", 4, std::nullopt, true, false},
  };
  for (const auto& s : steps) {
    if (s.what == "ready") {
      a_->resetNotifySwitch();
    } else {
      a_->gotQuickSettings(quickSettings(s.rev, s.done, s.withSettings));
    }
    EXPECT_EQ(notifyOff(*a_), s.off) << s.what << " " << s.rev;
  }
}

TEST_F(NoticeTest, TheServicesSwitchArrivesThroughTheLink) {
  ASSERT_TRUE(
      service_->Send(R"({"t":"quick_settings","rev":2,"settings":{"notify":{"done":false}}})"));
  ASSERT_TRUE(testkit::Eventually([&] { return notifyOff(*a_); }));
  a_->runEndNotice("c1", "done", "pelmora", "t");
  barrier();
  EXPECT_TRUE(callsStarting("note:").empty());
  EXPECT_TRUE(sent("notify_stat").empty());
}

TEST_F(NoticeTest, ANoticeIsShownOnlyWhenTheWindowIsNotLookedAt) {
  struct Case {
    std::string name;
    bool looking;
    bool notesWork;
    bool notifier;
    std::string kind;
    std::vector<std::string> shown;  // note: and notify: calls
    bool stat;
  };
  const Case cases[] = {
      {"shown", false, true, true, "done", {"note:qb-run|c1:Task finished:Sort my inbox"}, true},
      {"stopped", false, true, true, "error", {"note:qb-run|c1:Task stopped:Sort my inbox"}, true},
      {"looking", true, true, true, "done", {}, false},
      {"fallback",
       false,
       false,
       true,
       "error",
       {"note:qb-run|c1:Task stopped:Sort my inbox", "notify:Task stopped · Sort my inbox"},
       true},
      {"nothing",
       false,
       false,
       false,
       "done",
       {"note:qb-run|c1:Task finished:Sort my inbox"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    looking_ = c.looking;
    notesWork_ = c.notesWork;
    if (!c.notifier) d_->notify = nullptr;
    const size_t stats = sent("notify_stat").size();
    {
      std::lock_guard lk(mu_);
      calls_.clear();
    }
    a_->runEndNotice("c1", c.kind, "app", "  Sort my inbox ");
    barrier();
    std::vector<std::string> shown;
    for (auto& call : calls()) {
      if (call.starts_with("note:") || call.starts_with("notify:")) shown.push_back(call);
    }
    EXPECT_EQ(shown, c.shown);
    auto all = sent("notify_stat");
    ASSERT_EQ(all.size(), stats + (c.stat ? 1 : 0));
    if (c.stat) {
      EXPECT_EQ(all.back(),
                R"({"t":"notify_stat","what":"sent","kind":")" + c.kind + R"(","engine":"app"})");
    }
  }
}

TEST_F(NoticeTest, AnUntitledRunIsCalledQuickAutomation) {
  a_->runEndNotice("c1", "done", "pelmora", " ");
  EXPECT_EQ(callsStarting("note:"),
            (std::vector<std::string>{"note:qb-run|c1:Task finished:Quick automation"}));
}

TEST_F(NoticeTest, AClickOpensTheChatOnceAndReportsOnlyRememberedNotices) {
  for (int i = 1; i <= 256; ++i) a_->runEndNotice("c" + std::to_string(i), "done", "app", "t");
  {
    std::lock_guard lk(a_->mu);
    EXPECT_EQ(a_->shownRuns.size(), 256u);
  }
  a_->runEndNotice("c257", "error", "pelmora", "t");
  {
    std::lock_guard lk(a_->mu);
    EXPECT_EQ(a_->shownRuns.size(), 1u);
  }

  // Forgotten: the chat opens, the service hears nothing.
  EXPECT_TRUE(a_->runNoteClicked("qb-run|c1"));
  barrier();
  EXPECT_EQ(callsStarting("show:"), (std::vector<std::string>{"show:quick"}));
  EXPECT_EQ(callsStarting("emit:open_chat"), (std::vector<std::string>{"emit:open_chat:"}));
  EXPECT_TRUE(sent("notify_stat").size() == 257u);
  EXPECT_EQ(a_->takeOpenChat(), "c1");
  EXPECT_EQ(a_->takeOpenChat(), "");

  // Remembered: one `clicked` with its kind and engine, and only the first click counts.
  EXPECT_TRUE(a_->runNoteClicked("qb-run|c257"));
  EXPECT_TRUE(a_->runNoteClicked("qb-run|c257"));
  barrier();
  auto stats = sent("notify_stat");
  ASSERT_EQ(stats.size(), 258u);
  EXPECT_EQ(stats.back(),
            R"({"t":"notify_stat","what":"clicked","kind":"error","engine":"pelmora"})");

  // Other notices are the window's own.
  EXPECT_FALSE(a_->runNoteClicked("qb-desktop"));
  EXPECT_FALSE(a_->runNoteClicked("qb-run|a|b"));
  EXPECT_EQ(callsStarting("show:").size(), 3u);
}

TEST_F(NoticeTest, TheChatToOpenLastsSixtySeconds) {
  a_->runEndNotice("c1", "done", "app", "t");
  ASSERT_TRUE(a_->runNoteClicked("qb-run|c1"));
  clock_.Advance(60s);
  EXPECT_EQ(a_->takeOpenChat(), "c1");

  ASSERT_TRUE(a_->runNoteClicked("qb-run|c1"));
  clock_.Advance(61s);
  EXPECT_EQ(a_->takeOpenChat(), "");
  EXPECT_EQ(a_->takeOpenChat(), "");
}

TEST_F(NoticeTest, WithoutAWindowAClickOpensNothing) {
  {
    std::lock_guard lk(a_->mu);
    a_->showWindow = nullptr;
  }
  a_->runEndNotice("c1", "done", "app", "t");
  EXPECT_TRUE(a_->runNoteClicked("qb-run|c1"));
  EXPECT_EQ(a_->takeOpenChat(), "");
  EXPECT_TRUE(callsStarting("emit:open_chat").empty());
  ASSERT_EQ(service_->WaitForFrames("notify_stat", 2).size(), 2u);
}

}  // namespace
}  // namespace pelmora::cmd
