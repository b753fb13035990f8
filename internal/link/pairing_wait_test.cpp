// The pairing wait's timing and its ends: the poll ticker on a hand-moved clock, and the
// caller's context ending between polls and in the middle of a request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "internal/base/latch.h"
#include "internal/base/task_group.h"
#include "internal/base/timer.h"
#include "internal/link/pairing.h"
#include "internal/testkit/devservice/devservice.h"

namespace pelmora::link {
namespace {

using namespace std::chrono_literals;
using testkit::HttpAnswer;

constexpr auto kLimit = 30s;  // no wait here is meant to come near it
constexpr auto kPoll = "/app/pair/poll";

// One WaitPairing on a task of its own, under a context the test can cancel.
class Waiter {
 public:
  Waiter(const testkit::DevService& svc, std::string pollToken, base::Duration interval,
         base::Clock& clock, base::Context parent = base::Context::Background()) {
    auto [ctx, cancel] = base::WithCancel(parent);
    cancel_ = cancel;
    task_.Go([this, ctx = ctx, api = svc.BaseURL(), pollToken, interval, &clock] {
      result_.emplace(WaitPairing(ctx, NewHTTP(), api, pollToken, interval, clock));
      done_.Close();
    });
  }
  ~Waiter() {
    cancel_();
    task_.Wait();
  }
  void Cancel() { cancel_(); }
  bool Done() const { return done_.Closed(); }
  // The outcome, once the wait has ended within the limit.
  std::optional<base::Result<std::string>> Result() {
    if (!done_.WaitFor(kLimit)) return std::nullopt;
    return result_;
  }

 private:
  base::CancelFunc cancel_;
  base::Latch done_;
  std::optional<base::Result<std::string>> result_;
  base::TaskGroup task_;  // last: joined before the rest goes
};

class PairingWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    auto p = StartPairing(base::Context::Background(), NewHTTP(), svc_.BaseURL());
    ASSERT_TRUE(p) << base::ErrorText(p);
    pairing_ = *p;
  }
  size_t Polls() const { return svc_.WaitForRequests(kPoll, 1000, 0s).size(); }
  bool WaitForPolls(size_t n) const { return svc_.WaitForRequests(kPoll, n, kLimit).size() == n; }

  testkit::DevService svc_;
  Pairing pairing_;
};

TEST_F(PairingWaitTest, PollsAtOnceThenOnEachTickAndAtOnceAfterAnOverrun) {
  base::FakeClock clock;
  Waiter w(svc_, pairing_.PollToken, 2s, clock);
  ASSERT_TRUE(WaitForPolls(1));  // without any time passing

  // The next poll waits for the whole interval.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(1999ms);
  EXPECT_EQ(clock.Waiters(), 1u);
  EXPECT_EQ(Polls(), 1u);
  clock.Advance(1ms);
  ASSERT_TRUE(WaitForPolls(2));

  // A poll that takes longer than the interval (the clock moves on while the service holds its
  // answer back) is followed by the next one at once, but ticks missed meanwhile are not made up.
  HttpAnswer slow = HttpAnswer::Json(200, R"({"status":"pending"})");
  slow.delay_head = 2s;  // real time, far more than the test needs to move the clock
  svc_.Script(kPoll, slow);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(2s);  // t = 4 s: the slow poll
  ASSERT_TRUE(WaitForPolls(3));
  clock.Advance(5s);  // t = 9 s while it is under way: the ticks of 6 s and 8 s pass
  ASSERT_TRUE(WaitForPolls(4));
  // The next tick is the one of 10 s; no burst of polls made up for the missed ones.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(999ms);
  EXPECT_EQ(clock.Waiters(), 1u);
  EXPECT_EQ(Polls(), 4u);
  ASSERT_TRUE(svc_.ConfirmPairing(pairing_.Code));
  clock.Advance(1ms);
  auto token = w.Result();
  ASSERT_TRUE(token);
  ASSERT_TRUE(*token) << base::ErrorText(*token);
  EXPECT_EQ(**token, svc_.Pairings()[0].token);
  EXPECT_EQ(Polls(), 5u);
}

TEST_F(PairingWaitTest, CancellingBetweenPollsEndsTheWaitAtOnce) {
  base::FakeClock clock;
  Waiter w(svc_, pairing_.PollToken, 2s, clock);
  ASSERT_TRUE(WaitForPolls(1));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  w.Cancel();
  auto r = w.Result();
  ASSERT_TRUE(r) << "the wait did not end";
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().Is(base::kCanceled));
  EXPECT_FALSE(r->error().Is(ErrExpired));
  EXPECT_EQ(Polls(), 1u);
}

TEST_F(PairingWaitTest, CancellingDuringASlowPollEndsTheWaitAtOnce) {
  HttpAnswer slow = HttpAnswer::Json(200, R"({"token":"never"})");
  slow.delay_head = 1h;
  svc_.Script(kPoll, slow);
  Waiter w(svc_, pairing_.PollToken, 10ms, base::RealClock());
  ASSERT_TRUE(WaitForPolls(1));
  w.Cancel();
  auto r = w.Result();  // long before the service would answer
  ASSERT_TRUE(r) << "the wait did not end";
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().Is(base::kCanceled));
  EXPECT_EQ(r->error().Text(), "context canceled");
  EXPECT_EQ(Polls(), 1u);
}

TEST_F(PairingWaitTest, TheCallersDeadlineEndsTheWaitAsADeadlineNotAsExpired) {
  // Between polls, and in the middle of one.
  for (bool midRequest : {false, true}) {
    svc_.ClearScripts();
    if (midRequest) {
      HttpAnswer slow = HttpAnswer::Json(200, R"({"status":"pending"})");
      slow.delay_head = 1h;
      svc_.Script(kPoll, slow);
    }
    base::FakeClock clock;  // never moved: only the deadline can end the wait
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
    Waiter w(svc_, pairing_.PollToken, 2s, clock, ctx);
    auto r = w.Result();
    ASSERT_TRUE(r) << "the wait did not end";
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().Is(base::kDeadlineExceeded)) << r->error().Text();
    EXPECT_FALSE(r->error().Is(ErrExpired));
    cancel();
  }
}

TEST_F(PairingWaitTest, CancellingASlowStartEndsItAtOnce) {
  HttpAnswer slow = HttpAnswer::Json(200, R"({"code":"C","pollToken":"P","verifyUrl":"V"})");
  slow.delay_head = 1h;
  svc_.Script("/app/pair/start", slow);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Latch done;
  std::optional<base::Result<Pairing>> got;
  base::TaskGroup task;
  task.Go([&, ctx = ctx] {
    got.emplace(StartPairing(ctx, NewHTTP(), svc_.BaseURL()));
    done.Close();
  });
  ASSERT_EQ(svc_.WaitForRequests("/app/pair/start", 2, kLimit).size(), 2u);
  cancel();
  ASSERT_TRUE(done.WaitFor(kLimit)) << "the start did not end";
  task.Wait();
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(base::kCanceled));
  EXPECT_EQ(got->error().Text(),
            "Post \"" + svc_.BaseURL() + "/app/pair/start\": context canceled");

  // An ended context sends nothing at all.
  auto again = StartPairing(ctx, NewHTTP(), svc_.BaseURL());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::kCanceled));
  EXPECT_EQ(svc_.WaitForRequests("/app/pair/start", 3, 0s).size(), 2u);
}

}  // namespace
}  // namespace pelmora::link
