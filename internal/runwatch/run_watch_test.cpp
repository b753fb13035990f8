#include "internal/runwatch/run_watch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/timer.h"
#include "internal/testkit/wait.h"

namespace pelmora::runwatch {
namespace {

using namespace std::chrono_literals;

struct notice {
  std::string chatId;
  std::string kind;
  std::string title;
  bool operator==(const notice&) const = default;
  auto operator<=>(const notice&) const = default;
};

std::ostream& operator<<(std::ostream& os, const notice& n) {
  return os << "{" << n.chatId << ", " << n.kind << ", " << n.title << "}";
}

using notices = std::vector<notice>;

// What the watch hands out: its notices and its idle calls, from whatever task.
struct recorder {
  std::mutex mu;
  notices got;
  int idles = 0;

  fireFn fire() {
    return [this](const std::string& chatId, const std::string& kind, const std::string& title) {
      std::lock_guard lk(mu);
      got.push_back({chatId, kind, title});
    };
  }
  std::function<void()> idle() {
    return [this] {
      std::lock_guard lk(mu);
      ++idles;
    };
  }
  // The notices since the last take.
  notices take() {
    std::lock_guard lk(mu);
    return std::exchange(got, {});
  }
  int idleCalls() {
    std::lock_guard lk(mu);
    return idles;
  }
  size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

// Timers run only when a test runs their action, so a test can also run one that was stopped
// (its stop lost a race with the timer) and see that the watch ignores it.
struct handTimers {
  struct entry {
    base::Duration d;
    std::function<void()> action;
    bool stopped = false;
    bool ran = false;
    // Runs the action, whether the timer was stopped or not.
    void run() {
      ran = true;
      action();
    }
  };
  std::vector<std::shared_ptr<entry>> all;

  afterFn after() {
    return [this](base::Duration d, std::function<void()> action) -> stopFn {
      auto e = std::make_shared<entry>(entry{d, std::move(action)});
      all.push_back(e);
      return [e] { return !std::exchange(e->stopped, true); };
    };
  }
  size_t pending() const {
    return std::ranges::count_if(all, [](const auto& e) { return !e->stopped && !e->ran; });
  }
};

quickRow row(std::string chatId, bool running, std::string title = "") {
  return quickRow{std::move(chatId), std::move(title), running};
}

// A watch on a hand-moved clock whose timers fire inside Advance on the test's thread.
class RunWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w = newRunWatch(clock, afterFunc(clock), rec.fire());
    w->onIdle(rec.idle());
  }

  // Brings the run of "c1" (title "T1") into one of its states; "c2" (title "T2") is followed
  // too, sent at the same time, and is left following.
  void into(std::string_view st) {
    w->sent("c1", "T1");
    w->sent("c2", "T2");
    if (st == "following") return;
    if (st == "ending") {
      w->event("c1", "done", false);
      return;
    }
    w->reconnected();
    if (st == "checked") return;
    ASSERT_EQ(st, "held");
    w->state({row("c1", false), row("c2", true)}, "c2", false);
  }

  // True when c1 is still followed: a `done` on it ends it with a notice.
  bool followed(const std::string& chatId) {
    w->event(chatId, "done", false);
    clock.Advance(kEndDelay);
    for (const notice& n : rec.take()) {
      if (n.chatId == chatId) return true;
    }
    return false;
  }

  base::FakeClock clock;
  recorder rec;
  std::shared_ptr<runWatch> w;
};

TEST_F(RunWatchTest, DoneEndsTheRunAfterTheEndDelay) {
  w->sent("c1", "Fix the tests");
  clock.Advance(1s);
  w->event("c1", "done", false);
  clock.Advance(kEndDelay - 1ms);
  EXPECT_EQ(rec.take(), notices{});
  EXPECT_TRUE(w->active());
  EXPECT_EQ(rec.idleCalls(), 0);
  clock.Advance(1ms);
  EXPECT_EQ(rec.take(), (notices{{"c1", "done", "Fix the tests"}}));
  EXPECT_FALSE(w->active());
  EXPECT_EQ(rec.idleCalls(), 1);
  clock.Advance(1h);
  EXPECT_EQ(rec.take(), notices{});
  EXPECT_EQ(rec.idleCalls(), 1);
}

TEST_F(RunWatchTest, ActivityAfterDoneMeansTheRunGoesOn) {
  struct tc {
    std::string type;
    bool goesOn;
  };
  for (const tc& c : {tc{"status", true}, tc{"text_delta", true}, tc{"tool_start", true},
                      tc{"tool_end", false}, tc{"user", false}}) {
    SCOPED_TRACE(c.type);
    w = newRunWatch(clock, afterFunc(clock), rec.fire());
    w->sent("c1", "T1");
    w->event("c1", "done", false);
    clock.Advance(1s);
    w->event("c1", c.type, false);
    clock.Advance(1s);
    if (!c.goesOn) {
      EXPECT_EQ(rec.take(), (notices{{"c1", "done", "T1"}}));
      continue;
    }
    clock.Advance(1s);
    EXPECT_EQ(rec.take(), notices{});
    w->event("c1", "done", false);
    clock.Advance(kEndDelay - 1ms);
    EXPECT_EQ(rec.take(), notices{});
    clock.Advance(1ms);
    EXPECT_EQ(rec.take(), (notices{{"c1", "done", "T1"}}));
  }
}

TEST_F(RunWatchTest, DoneAgainRestartsTheEndDelay) {
  for (std::string_view st : {"ending", "held"}) {
    SCOPED_TRACE(st);
    w = newRunWatch(clock, afterFunc(clock), rec.fire());
    into(st);
    clock.Advance(1500ms);
    w->event("c1", "done", false);
    clock.Advance(kEndDelay - 1ms);
    EXPECT_EQ(rec.take(), notices{});
    clock.Advance(1ms);
    EXPECT_EQ(rec.take(), (notices{{"c1", "done", "T1"}}));
  }
}

TEST_F(RunWatchTest, HeldRunGoesOnWithActivity) {
  into("held");
  w->event("c1", "text_delta", false);
  clock.Advance(kEndDelay);
  EXPECT_EQ(rec.take(), notices{});
  EXPECT_TRUE(followed("c1"));
}

TEST_F(RunWatchTest, StoppedDoneDropsTheRunWithoutANotice) {
  for (std::string_view st : {"following", "ending", "held", "checked"}) {
    SCOPED_TRACE(st);
    recorder r;
    w = newRunWatch(clock, afterFunc(clock), r.fire());
    w->onIdle(r.idle());
    into(st);
    w->event("c1", "done", true);
    w->event("c2", "done", true);
    EXPECT_FALSE(w->active());
    EXPECT_EQ(r.idleCalls(), 1);
    w->event("c1", "done", false);
    w->event("c1", "error", false);
    clock.Advance(1h);
    EXPECT_EQ(r.take(), notices{});
    EXPECT_EQ(r.idleCalls(), 1);
  }
}

TEST_F(RunWatchTest, EventForAnUnfollowedChatChangesNothing) {
  w->event("c9", "done", false);  // nothing followed at all
  EXPECT_EQ(rec.idleCalls(), 0);
  w->sent("c1", "T1");
  w->event("c1", "done", false);
  for (std::string_view type : {"done", "error", "text_delta"}) {
    w->event("c2", type, false);
    w->event("c2", type, true);
  }
  EXPECT_EQ(rec.take(), notices{});
  EXPECT_EQ(rec.idleCalls(), 0);
  clock.Advance(kEndDelay);  // c1's pending end was not touched
  EXPECT_EQ(rec.take(), (notices{{"c1", "done", "T1"}}));
}

TEST_F(RunWatchTest, ErrorEndsTheRunAtOnce) {
  for (std::string_view st : {"following", "ending", "held", "checked"}) {
    SCOPED_TRACE(st);
    recorder r;
    w = newRunWatch(clock, afterFunc(clock), r.fire());
    w->onIdle(r.idle());
    into(st);
    w->event("c1", "error", false);
    EXPECT_EQ(r.take(), (notices{{"c1", "error", "T1"}}));
    w->event("c1", "done", false);
    clock.Advance(1min);
    EXPECT_EQ(r.take(), notices{});
    EXPECT_TRUE(w->active());  // c2 is not touched
    EXPECT_EQ(r.idleCalls(), 0);
  }
}

TEST_F(RunWatchTest, SentAgainReplacesTheRun) {
  w->sent("c1", "first");
  w->event("c1", "done", false);
  clock.Advance(1s);
  w->sent("c1", "second");
  clock.Advance(10s);
  EXPECT_EQ(rec.take(), notices{});
  w->sent("c1", "third");
  w->event("c1", "done", false);
  clock.Advance(kEndDelay);
  EXPECT_EQ(rec.take(), (notices{{"c1", "done", "third"}}));
  EXPECT_EQ(rec.idleCalls(), 1);
}

TEST_F(RunWatchTest, ReconnectedGivesTheThreeNewestAndAGoneChatIsDroppedSilently) {
  for (std::string id : {"c1", "c2", "c3", "c4"}) {
    w->sent(id, "title " + id);
    clock.Advance(1min);
  }
  EXPECT_EQ(w->reconnected(), (std::vector<std::string>{"c4", "c3", "c2"}));
  w->state({row("c2", true), row("c3", true), row("c4", true)}, "", false);
  EXPECT_EQ(rec.take(), notices{});
  EXPECT_EQ(rec.idleCalls(), 0);
  EXPECT_FALSE(followed("c1"));
  // The next chat list without their rows does not drop the others: it settled their checks.
  w->state({}, "", false);
  EXPECT_FALSE(followed("c1"));
  for (std::string id : {"c2", "c3", "c4"}) EXPECT_TRUE(followed(id)) << id;
}

TEST_F(RunWatchTest, ReconnectedOrdersEqualTimesBySendOrderAndLeavesEndingRunsAlone) {
  w->sent("c1", "T1");
  w->sent("c2", "T2");
  clock.Advance(1min);
  w->sent("c3", "T3");
  clock.Advance(1min);
  w->sent("c4", "T4");
  w->event("c4", "done", false);
  EXPECT_EQ(w->reconnected(), (std::vector<std::string>{"c3", "c1", "c2"}));
  // The checked runs are gone from the list; the ending one was not checked.
  w->state({}, "", false);
  EXPECT_EQ(rec.take(), notices{});
  EXPECT_TRUE(w->active());
  clock.Advance(kEndDelay);
  EXPECT_EQ(rec.take(), (notices{{"c4", "done", "T4"}}));
  EXPECT_EQ(rec.idleCalls(), 1);
}

TEST_F(RunWatchTest, ReconnectedWithFewerRuns) {
  EXPECT_EQ(w->reconnected(), std::vector<std::string>{});
  w->sent("c1", "T1");
  EXPECT_EQ(w->reconnected(), std::vector<std::string>{"c1"});
}

TEST_F(RunWatchTest, ChatListDecidesACheckedRun) {
  struct tc {
    std::string name;
    std::vector<quickRow> rows;
    std::string chatId;
    bool isError;
    notices atOnce;
    notices later;  // after the end delay
    bool stillFollowed;
  };
  const std::vector<tc> cases = {
      {"about this chat",
       {row("c1", false), row("c2", true)},
       "c1",
       false,
       {{"c1", "done", "T1"}},
       {},
       false},
      {"about this chat, error",
       {row("c1", false), row("c2", true)},
       "c1",
       true,
       {{"c1", "error", "T1"}},
       {},
       false},
      {"about another chat",
       {row("c1", false), row("c2", true)},
       "c2",
       true,
       {},
       {{"c1", "done", "T1"}},
       false},
      {"about no chat",
       {row("c1", false), row("c2", true)},
       "",
       false,
       {},
       {{"c1", "done", "T1"}},
       false},
      {"running", {row("c1", true), row("c2", true)}, "c1", true, {}, {}, true},
      {"no row", {row("c2", true)}, "c1", false, {}, {}, false},
      {"no row, about another chat", {row("c2", true)}, "c2", false, {}, {}, false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    w = newRunWatch(clock, afterFunc(clock), rec.fire());
    into("checked");
    w->state(c.rows, c.chatId, c.isError);
    EXPECT_EQ(rec.take(), c.atOnce);
    clock.Advance(kEndDelay);
    EXPECT_EQ(rec.take(), c.later);
    EXPECT_EQ(followed("c1"), c.stillFollowed);
    EXPECT_TRUE(followed("c2"));
  }
}

TEST_F(RunWatchTest, ChatListEndsAHeldRun) {
  struct tc {
    std::string name;
    std::vector<quickRow> rows;
    std::string chatId;
    bool isError;
    notices atOnce;
    notices atTheFirstEnd;  // the end delay after the run was held
  };
  const std::vector<tc> cases = {
      {"about this chat, error", {row("c1", false)}, "c1", true, {{"c1", "error", "T1"}}, {}},
      {"about this chat", {row("c1", false)}, "c1", false, {{"c1", "done", "T1"}}, {}},
      {"about this chat, no row", {}, "c1", true, {{"c1", "error", "T1"}}, {}},
      {"about another chat", {row("c1", false)}, "c2", true, {}, {{"c1", "done", "T1"}}},
      {"about another chat, no row", {}, "c2", false, {}, {{"c1", "done", "T1"}}},
      {"running", {row("c1", true)}, "c1", true, {}, {}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    w = newRunWatch(clock, afterFunc(clock), rec.fire());
    into("held");
    clock.Advance(1s);
    w->state(c.rows, c.chatId, c.isError);
    EXPECT_EQ(rec.take(), c.atOnce);
    clock.Advance(1s);
    EXPECT_EQ(rec.take(), c.atTheFirstEnd);
    clock.Advance(1h - 2s);
    EXPECT_EQ(rec.take(), notices{});
  }
}

// A held run that is also to be checked waits for its end; once a chat list has been read the
// check is forgotten, so the run is not dropped by a later list that lacks its row.
TEST_F(RunWatchTest, AChatListSettlesEveryCheck) {
  into("held");
  w->reconnected();
  w->state({row("c2", true)}, "c2", false);
  EXPECT_EQ(rec.take(), notices{});
  w->event("c1", "text_delta", false);
  w->state({row("c2", true)}, "", false);
  EXPECT_EQ(rec.take(), notices{});
  EXPECT_TRUE(followed("c1"));
}

TEST_F(RunWatchTest, ARowGivesTheRunItsTitle) {
  struct tc {
    std::string rowTitle;
    std::string want;
  };
  for (const tc& c : {tc{"New title", "New title"}, tc{"  Padded \t", "  Padded \t"}, tc{"", "Old"},
                      tc{"   ", "Old"}, tc{" \t\n\u3000", "Old"}, tc{"새 제목", "새 제목"}}) {
    SCOPED_TRACE(c.rowTitle);
    w = newRunWatch(clock, afterFunc(clock), rec.fire());
    w->sent("c1", "Old");
    w->state({row("c1", true, c.rowTitle)}, "", false);
    w->event("c1", "error", false);
    EXPECT_EQ(rec.take(), (notices{{"c1", "error", c.want}}));
  }
  // From a list that also ends the run.
  w->sent("c1", "Old");
  w->reconnected();
  w->state({row("c1", false, "Renamed")}, "c1", false);
  EXPECT_EQ(rec.take(), (notices{{"c1", "done", "Renamed"}}));
}

TEST_F(RunWatchTest, ALaterRowOfTheSameChatCounts) {
  w->sent("c1", "T1");
  w->reconnected();
  w->state({row("c1", false, "A"), row("c1", true, "B")}, "c1", false);
  EXPECT_EQ(rec.take(), notices{});
  w->event("c1", "error", false);
  EXPECT_EQ(rec.take(), (notices{{"c1", "error", "B"}}));
}

TEST_F(RunWatchTest, ExpiryTimerDropsOnlyOldRunsWithoutTimers) {
  w->sent("c1", "T1");
  clock.Advance(10min);
  w->sent("c2", "T2");
  w->sent("c3", "T3");
  w->event("c3", "done", false);  // a pending end keeps a run however old it gets
  clock.Advance(kEndDelay);
  EXPECT_EQ(rec.take(), (notices{{"c3", "done", "T3"}}));
  w->sent("c3", "T3");
  w->reconnected();
  w->state({row("c1", true), row("c2", true), row("c3", false)}, "c2", false);  // c3 held
  EXPECT_EQ(clock.Waiters(), 2u);  // c3's held end and one expiry timer, for c1
  clock.Advance(20min - kEndDelay);
  EXPECT_EQ(rec.take(), (notices{{"c3", "done", "T3"}}));
  // c1 is 30 min old now: still followed, not yet too old.
  EXPECT_TRUE(w->active());
  EXPECT_EQ(w->reconnected(), (std::vector<std::string>{"c2", "c1"}));
  clock.Advance(1ms);
  EXPECT_EQ(w->reconnected(), std::vector<std::string>{"c2"});
  EXPECT_EQ(rec.idleCalls(), 0);
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(10min - 1ms);
  EXPECT_TRUE(w->active());
  EXPECT_EQ(rec.idleCalls(), 0);
  clock.Advance(1ms);
  EXPECT_FALSE(w->active());
  EXPECT_EQ(rec.idleCalls(), 1);
  EXPECT_EQ(clock.Waiters(), 0u);
  EXPECT_EQ(rec.take(), notices{});
}

TEST_F(RunWatchTest, ARunWhoseEndWasCancelledLateExpiresAtTheNextTimer) {
  w->sent("c1", "T1");
  clock.Advance(30min - 1s);
  w->event("c1", "done", false);
  clock.Advance(1s + 1ms);  // now more than 30 min old, but its end is pending
  w->event("c1", "text_delta", false);
  EXPECT_FALSE(w->active());
  EXPECT_EQ(rec.idleCalls(), 0);
  clock.Advance(0ms);  // the expiry timer, due already
  EXPECT_EQ(rec.idleCalls(), 1);
  EXPECT_FALSE(followed("c1"));
  EXPECT_EQ(rec.take(), notices{});
}

TEST_F(RunWatchTest, HooksMayCallBackIntoTheWatch) {
  std::weak_ptr<runWatch> weak = w;
  std::vector<bool> activeInFire;
  int idleCalls = 0;
  w = newRunWatch(clock, afterFunc(clock),
                  [&](const std::string& chatId, const std::string&, const std::string&) {
                    auto self = weak.lock();
                    activeInFire.push_back(self->active());
                    self->reconnected();
                    if (chatId == "c1") self->sent("c3", "T3");
                  });
  weak = w;
  w->onIdle([&] {
    ++idleCalls;
    auto self = weak.lock();
    EXPECT_FALSE(self->active());
    self->event("c9", "done", false);
  });
  w->sent("c1", "T1");
  w->sent("c2", "T2");
  w->event("c1", "done", false);
  clock.Advance(kEndDelay);  // from a timer action
  w->event("c2", "error", false);
  w->event("c3", "error", false);  // from an operation
  EXPECT_EQ(activeInFire, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(idleCalls, 1);
}

TEST_F(RunWatchTest, RunsEndingTogetherNotifyOnceEach) {
  w->sent("c1", "T1");
  w->sent("c2", "T2");
  w->event("c1", "done", false);
  w->event("c2", "done", false);
  clock.Advance(kEndDelay);
  EXPECT_EQ(rec.take(), (notices{{"c1", "done", "T1"}, {"c2", "done", "T2"}}));
  EXPECT_EQ(rec.idleCalls(), 1);
}

TEST_F(RunWatchTest, IdleHookRunsOncePerBusySpell) {
  w->reconnected();
  w->state({}, "c1", false);
  EXPECT_EQ(rec.idleCalls(), 0);
  w->sent("c1", "T1");
  w->sent("c2", "T2");
  w->event("c1", "done", true);
  EXPECT_EQ(rec.idleCalls(), 0);
  w->event("c2", "error", false);
  EXPECT_EQ(rec.idleCalls(), 1);
  w->event("c2", "done", true);
  w->state({}, "", false);
  EXPECT_EQ(rec.idleCalls(), 1);
  w->sent("c3", "T3");
  w->event("c3", "done", false);
  clock.Advance(kEndDelay);
  EXPECT_EQ(rec.idleCalls(), 2);
}

TEST_F(RunWatchTest, DroppingTheWatchStopsItsTimers) {
  w->sent("c1", "T1");
  w->sent("c2", "T2");
  w->event("c1", "done", false);
  EXPECT_EQ(clock.Waiters(), 2u);  // c1's end and the expiry timer for c2
  std::weak_ptr<runWatch> weak = w;
  w.reset();
  EXPECT_TRUE(weak.expired());  // the timers do not keep it
  EXPECT_EQ(clock.Waiters(), 0u);
  clock.Advance(1h);
  EXPECT_EQ(rec.take(), notices{});
  EXPECT_EQ(rec.idleCalls(), 0);
}

TEST_F(RunWatchTest, ConfiguredDurations) {
  w = newRunWatch(clock, afterFunc(clock), rec.fire(), Config{.EndDelay = 50ms, .Expiry = 1min});
  w->sent("c1", "T1");
  w->sent("c2", "T2");
  w->event("c1", "done", false);
  clock.Advance(50ms);
  EXPECT_EQ(rec.take(), (notices{{"c1", "done", "T1"}}));
  clock.Advance(1min - 50ms);
  EXPECT_TRUE(w->active());
  clock.Advance(1ms);
  EXPECT_FALSE(w->active());
}

TEST(AfterFuncTest, RunsOnceStopsAndOutlivesItsStopOperation) {
  base::FakeClock clock;
  afterFn after = afterFunc(clock);
  int ran = 0;
  stopFn stop = after(1s, [&] { ++ran; });
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());
  clock.Advance(1h);
  EXPECT_EQ(ran, 0);

  stop = after(1s, [&] { ++ran; });
  clock.Advance(1s);
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(stop());

  after(1s, [&] { ++ran; });  // the stop operation dropped at once
  clock.Advance(1h);
  EXPECT_EQ(ran, 2);
}

// ---- with timers run by hand, so that late and stopped timers can be run ----

class RunWatchHandTimersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w = newRunWatch(clock, timers.after(), rec.fire());
    w->onIdle(rec.idle());
  }

  base::FakeClock clock;  // moves the time only
  handTimers timers;
  recorder rec;
  std::shared_ptr<runWatch> w;
};

TEST_F(RunWatchHandTimersTest, StaleTimerActionsDoNothing) {
  w->sent("c1", "first");
  w->event("c1", "done", false);
  auto replaced = timers.all.back();
  w->sent("c1", "second");
  EXPECT_TRUE(replaced->stopped);
  replaced->run();  // the replaced run's end
  EXPECT_EQ(rec.take(), notices{});

  w->event("c1", "done", false);
  auto cancelled = timers.all.back();
  w->event("c1", "text_delta", false);
  w->event("c1", "done", false);
  auto current = timers.all.back();
  EXPECT_TRUE(cancelled->stopped);
  cancelled->run();  // an end cancelled by activity, then replaced by a new one
  EXPECT_EQ(rec.take(), notices{});
  current->run();
  EXPECT_EQ(rec.take(), (notices{{"c1", "done", "second"}}));
  current->run();  // a timer action run twice
  EXPECT_EQ(rec.take(), notices{});

  // A held end cancelled by a running row.
  w->sent("c2", "T2");
  w->reconnected();
  w->state({row("c2", false)}, "", false);
  auto held = timers.all.back();
  EXPECT_EQ(held->d, kEndDelay);
  w->state({row("c2", true)}, "", false);
  held->run();
  EXPECT_EQ(rec.take(), notices{});
  EXPECT_EQ(rec.idleCalls(), 1);  // only the end of c1
}

TEST_F(RunWatchHandTimersTest, OneExpiryTimerForTheEarliestRun) {
  const base::Duration kWait = kExpiry + 1ms;
  w->sent("c1", "T1");
  ASSERT_EQ(timers.all.size(), 1u);
  auto first = timers.all[0];
  EXPECT_EQ(first->d, kWait);
  clock.Advance(1min);
  w->sent("c2", "T2");
  w->event("c9", "text_delta", false);
  EXPECT_EQ(timers.all.size(), 1u);  // kept: still due for c1
  EXPECT_FALSE(first->stopped);

  w->event("c1", "done", false);  // c1 no longer qualifies: the timer moves to c2
  ASSERT_EQ(timers.all.size(), 3u);
  EXPECT_TRUE(first->stopped);
  auto second = timers.all[2];
  EXPECT_EQ(second->d, kWait);
  EXPECT_EQ(timers.pending(), 2u);  // c1's end and the expiry timer

  clock.Advance(1min);
  w->event("c1", "text_delta", false);  // c1 qualifies again: back to its time
  ASSERT_EQ(timers.all.size(), 4u);
  EXPECT_TRUE(second->stopped);
  EXPECT_EQ(timers.all[3]->d, kWait - 2min);

  // The stopped timer for c2, run late, drops nothing and sets nothing.
  clock.Advance(kExpiry);
  second->run();
  EXPECT_EQ(timers.all.size(), 4u);
  EXPECT_EQ(rec.idleCalls(), 0);
  timers.all[3]->run();  // the current one: c1 is 32 min old, c2 31 min
  EXPECT_EQ(rec.idleCalls(), 1);
  EXPECT_EQ(timers.pending(), 0u);
  EXPECT_EQ(rec.take(), notices{});
}

TEST_F(RunWatchHandTimersTest, AnOldRunIsInactiveAndTheNextOperationDropsIt) {
  w->sent("c1", "T1");
  clock.Advance(1min);
  w->sent("c2", "T2");
  clock.Advance(kExpiry - 1min);  // c1 is exactly 30 min old: not yet too old
  EXPECT_TRUE(w->active());
  clock.Advance(1min);       // no timer runs here
  EXPECT_TRUE(w->active());  // c2 is 30 min old
  clock.Advance(1ms);
  EXPECT_FALSE(w->active());
  EXPECT_EQ(rec.idleCalls(), 0);  // `active` drops nothing
  const size_t before = timers.all.size();
  w->event("c1", "done", false);
  EXPECT_EQ(timers.all.size(), before);  // no end was started: c1 was dropped first
  EXPECT_EQ(rec.idleCalls(), 1);
  EXPECT_EQ(rec.take(), notices{});
  EXPECT_EQ(w->reconnected(), std::vector<std::string>{});
}

// ---- under the real timers, from several tasks ----

TEST(RunWatchConcurrencyTest, EveryRunEndsExactlyOnce) {
  recorder rec;
  std::weak_ptr<runWatch> weak;
  std::atomic<int> activeInFire = 0;
  std::shared_ptr<runWatch> w = newRunWatch(
      base::RealClock(), afterFunc(base::RealClock()),
      [&, fire = rec.fire()](const std::string& chatId, const std::string& kind,
                             const std::string& title) {
        // Would deadlock if called with the watch's lock held.
        if (auto self = weak.lock(); self && self->active()) ++activeInFire;
        fire(chatId, kind, title);
      },
      Config{.EndDelay = 1ms});
  weak = w;
  w->onIdle(rec.idle());

  constexpr int kTasks = 4;
  constexpr int kChats = 60;
  constexpr int kRounds = 3;
  notices want;
  for (int round = 0; round < kRounds; ++round) {
    // A run that stays followed for the whole round, so the watch goes idle once per round.
    w->sent("keeper", "keeper");
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      for (int i = 0; i < kChats; ++i) {
        const std::string id = fmt::format("r{}-t{}-c{}", round, t, i);
        if (i % 3 == 0) want.push_back({id, "done", id});
        if (i % 3 == 1) want.push_back({id, "error", id});
      }
      tasks.emplace_back([&w, round, t] {
        for (int i = 0; i < kChats; ++i) {
          const std::string id = fmt::format("r{}-t{}-c{}", round, t, i);
          w->sent(id, id);
          switch (i % 3) {
            case 0:
              // Ends once, whether the first end runs before the running row or not.
              w->event(id, "done", false);
              w->state({row(id, true, id)}, "", false);
              w->event(id, "text_delta", false);
              w->event(id, "done", false);
              break;
            case 1:
              w->event(id, "status", false);
              w->event(id, "error", false);
              w->event(id, "done", false);
              break;
            default:
              w->event(id, "tool_start", false);
              w->event(id, "done", true);
              w->event(id, "done", false);
              break;
          }
          w->state({}, "", false);
          w->active();
        }
      });
    }
    for (auto& t : tasks) t.join();
    ASSERT_TRUE(testkit::Eventually([&] { return rec.count() == want.size(); }, 30s))
        << rec.count() << " of " << want.size();
    EXPECT_EQ(rec.idleCalls(), round);
    w->event("keeper", "done", true);
    EXPECT_EQ(rec.idleCalls(), round + 1);
  }
  notices got = rec.take();
  std::ranges::sort(got);
  std::ranges::sort(want);
  EXPECT_EQ(got, want);
  EXPECT_EQ(activeInFire.load(), static_cast<int>(want.size()));  // the keeper was followed
  EXPECT_FALSE(w->active());
}

}  // namespace
}  // namespace pelmora::runwatch
