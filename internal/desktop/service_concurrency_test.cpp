// The turn, admission and the order of state reports, with calls on many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/base/latch.h"
#include "internal/desktop/service_fixture.h"
#include "internal/desktop/turn.h"
#include "internal/testkit/wait.h"

namespace pelmora::desktop {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPreviousCall =
    R"({"ok":false,"error":"timeout","message":"not run: the previous call has not finished"})";
constexpr std::string_view kDropped =
    R"({"ok":false,"error":"timeout","message":"not run: the server connection dropped"})";

// A service whose snapshots hold the turn until the test lets them go.
class TurnTest : public ServiceTest {
 protected:
  void SetUp() override {
    allow();
    answer([this](const fakeCall& c) -> base::Result<toolResult> {
      if (c.tool == "desktop_snapshot") {
        holding_.Close();
        release_.Wait();
      }
      return textAnswer(R"({"data":{}})");
    });
  }
  void TearDown() override { release_.Close(); }

  // A call on a thread of its own.
  std::future<std::string> async(std::string tool, std::string args,
                                 base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async,
                      [this, tool, args, ctx] { return call(tool, args, ctx); });
  }
  // A call that holds the turn until release_ closes.
  std::future<std::string> hold() {
    auto f = async("desktop_snapshot", R"({"app":"Notes"})");
    EXPECT_TRUE(holding_.WaitFor(30s));
    return f;
  }
  static bool ready(std::future<std::string>& f) {
    return f.wait_for(0s) == std::future_status::ready;
  }

  base::Latch holding_;
  base::Latch release_;
};

TEST_F(TurnTest, ANinthCallIsBusyAndTheNextAfterAReturnIsAdmitted) {
  auto first = hold();
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 7; ++i) waiting.push_back(async("desktop_list_apps", "{}"));
  ASSERT_TRUE(testkit::Eventually([&] { return svc().Pending() == kMaxPending; }));
  EXPECT_TRUE(svc().Busy());
  EXPECT_EQ(call("desktop_list_apps"), R"({"ok":false,"error":"busy"})");
  EXPECT_EQ(untimed(logLines().back()),
            R"({"tool":"desktop_list_apps","ok":false,"error":"busy"})");

  release_.Close();
  const std::string done = R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{}}"}]})";
  EXPECT_EQ(first.get(), done);
  for (auto& f : waiting) EXPECT_EQ(f.get(), done);
  EXPECT_EQ(svc().Pending(), 0);
  EXPECT_FALSE(svc().Busy());
  EXPECT_EQ(call("desktop_list_apps"), done);
}

TEST_F(TurnTest, EachCallWaitsForItsTurnAtMost60sFromItsArrival) {
  auto first = hold();
  auto second = async("desktop_list_apps", R"({"app":"second"})");
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(30s);
  auto third = async("desktop_list_apps", R"({"app":"third"})");
  ASSERT_TRUE(clock_.WaitForWaiters(2));

  clock_.Advance(29s);
  EXPECT_EQ(clock_.Waiters(), 2u) << "59 s after its arrival the second still waits";
  clock_.Advance(1s);
  EXPECT_EQ(second.get(), kPreviousCall);
  EXPECT_FALSE(ready(third));
  clock_.Advance(30s);
  EXPECT_EQ(third.get(), kPreviousCall);

  release_.Close();
  (void)first.get();
  // Neither reached the engine.
  EXPECT_EQ(callsOf("desktop_list_apps").size(), 0u);
  EXPECT_EQ(svc().Pending(), 0);
}

TEST_F(TurnTest, ACallWhoseLinkDropsWhileItWaitsIsNeverRun) {
  auto first = hold();
  auto [link, drop] = base::WithCancel(base::Context::Background());
  auto waiting = async("desktop_list_apps", R"({"app":"Notes"})", link);
  ASSERT_TRUE(testkit::Eventually([&] { return svc().Pending() == 2; }));
  drop();
  EXPECT_EQ(waiting.get(), kDropped);
  // A call whose link has already dropped when the turn comes free is not run either.
  auto [gone, dropGone] = base::WithCancel(base::Context::Background());
  dropGone();
  release_.Close();
  (void)first.get();
  EXPECT_EQ(call("desktop_list_apps", R"({"app":"Notes"})", gone), kDropped);
  EXPECT_TRUE(callsOf("desktop_list_apps").empty());
  EXPECT_EQ(svc().Pending(), 0);
}

TEST_F(TurnTest, CallsRunOneAtATimeInTheOrderTheyCame) {
  auto first = hold();
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(async("desktop_list_apps", R"({"app":"n)" + std::to_string(i) + R"("})"));
    ASSERT_TRUE(testkit::Eventually([&] { return svc().Pending() == i + 2; }));
  }
  release_.Close();
  for (auto& f : waiting) (void)f.get();
  (void)first.get();
  std::vector<std::string> order;
  for (const auto& c : calls()) {
    if (c.tool == "desktop_list_apps" && c.args.find(R"("n)") != std::string::npos) {
      order.push_back(c.args);
    }
  }
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) want.push_back(R"({"app":"n)" + std::to_string(i) + R"("})");
  EXPECT_EQ(order, want);
}

TEST_F(TurnTest, SnapDoesNotWaitForTheTurn) {
  ASSERT_EQ(call("desktop_list_apps").substr(0, 10), R"({"ok":true)");  // permissions known
  auto first = hold();
  EXPECT_EQ(svc().Snap(base::Context::Background()).second, "busy");
  release_.Close();
  (void)first.get();
}

TEST_F(TurnTest, SnapGivesUpOnItsContextAndTheTurnComesBackAfterTheEngineStart) {
  ASSERT_TRUE(svc().CheckPerms());
  base::Latch starting, letStart;
  onStart_ = [&](bool) {
    starting.Close();
    letStart.Wait();
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto snap = std::async(std::launch::async, [&, ctx = ctx] { return svc().Snap(ctx); });
  ASSERT_TRUE(starting.WaitFor(30s));
  cancel();
  EXPECT_EQ(snap.get().second, "timeout");
  // The start still runs and holds the turn; a call waits for it.
  auto waiting = async("desktop_list_apps", "{}");
  ASSERT_TRUE(testkit::Eventually([&] { return svc().Pending() == 1; }));
  EXPECT_FALSE(ready(waiting));
  letStart.Close();
  EXPECT_EQ(waiting.get().substr(0, 10), R"({"ok":true)");
}

TEST(TurnGateTest, TheTurnPassesToTheFirstWaiter) {
  base::FakeClock clock;
  turnGate turn;
  ASSERT_TRUE(turn.TryTake());
  EXPECT_FALSE(turn.TryTake());
  auto second = std::async(std::launch::async,
                           [&] { return turn.Take(base::Context::Background(), clock, 10s); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  auto third = std::async(std::launch::async,
                          [&] { return turn.Take(base::Context::Background(), clock, 10s); });
  ASSERT_TRUE(clock.WaitForWaiters(2));
  turn.Give();
  EXPECT_EQ(second.get(), turnGate::outcome::kTurn);
  EXPECT_TRUE(turn.Held());
  EXPECT_FALSE(turn.TryTake()) << "a waiter still queues behind the holder";
  clock.Advance(10s);
  EXPECT_EQ(third.get(), turnGate::outcome::kTimeout);
  turn.Give();
  EXPECT_FALSE(turn.Held());
  EXPECT_TRUE(turn.TryTake());
}

// State reports leave one at a time, in the order of the changes: whatever the threads do, no
// two reports overlap, none repeats the one before, and the last is the state as it stands.
TEST_F(ServiceTest, StateReportsLeaveInTheOrderOfTheChanges) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::string> sent;
  svc().OnState = [&](const State& s) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    sent.push_back(base::json::Encode(s));  // only ever one caller at a time
    inside.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        switch ((t + i) % 4) {
          case 0:
            (void)svc().SetGrant(i % 2 ? "physical" : "terminal", i % 3 == 0);
            break;
          case 1:
            svc().setPerms(i % 2 ? "granted" : "denied", "");
            break;
          case 2:
            svc().setFailed(i % 2 == 0);
            break;
          default:
            svc().changed();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  ASSERT_FALSE(sent.empty());
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_NE(sent[i], sent[i - 1]) << i;
  EXPECT_EQ(sent.back(), base::json::Encode(svc().State()));
}

}  // namespace
}  // namespace pelmora::desktop
