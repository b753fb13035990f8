// Real interrupt and terminate signals sent to a child program (test_child.cpp) that makes a
// stop signal on its main loop.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/proc/proc.h"

namespace pelmora::rec {
namespace {

struct Line {
  std::string event, why, raw;
  bool signaled = false;
};

struct Ran {
  std::vector<Line> lines;
  proc::ExitStatus status;
  std::string err;
};

// A thread sanitizer may hold back a signal that lands while the program is inside one of its
// wrapped calls and then lose it, so there a signal is sent again every two seconds until the
// next line shows its effect. The plain build sends each signal once.
#if defined(__SANITIZE_THREAD__)
constexpr bool kResendSignals = true;
#else
constexpr bool kResendSignals = false;
#endif

// Sends signals to the child on behalf of a line handler; with kResendSignals, repeats the last
// one until `seen` reports the next line.
class Sender {
 public:
  explicit Sender(proc::Child& child) : child_(child) {
    if (kResendSignals) repeater_ = std::jthread([this](std::stop_token st) { repeat(st); });
  }
  ~Sender() {
    if (repeater_.joinable()) {
      repeater_.request_stop();
      cv_.notify_all();
    }
  }
  void send(int sig) {
    {
      std::lock_guard lk(mu_);
      pending_ = sig;
    }
    child_.Signal(sig);
  }
  void seen() {
    std::lock_guard lk(mu_);
    pending_ = 0;
  }

 private:
  void repeat(const std::stop_token& st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (cv_.wait_for(lk, std::chrono::seconds(2), [&] { return st.stop_requested(); })) return;
      if (const int sig = pending_; sig != 0) {
        lk.unlock();
        child_.Signal(sig);
        lk.lock();
      }
    }
  }

  proc::Child& child_;
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
  std::jthread repeater_;
};

// Runs a scenario; `onLine` sees each line as it comes and may send the child signals.
Ran runChild(const std::string& scenario, const std::function<void(Sender&, const Line&)>& onLine) {
  Ran ran;
  auto child = proc::Child::Start(proc::Spec{.path = REC_TEST_CHILD, .args = {scenario}});
  EXPECT_TRUE(child) << base::ErrorText(child);
  if (!child) return ran;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  {
    Sender sender(**child);
    (*child)->ReadLines(ctx, 0, [&](std::string_view text) {
      sender.seen();
      Line l;
      l.raw = std::string(text);
      if (auto doc = base::json::Document::Parse(text)) {
        auto root = doc->Root();
        if (auto v = root.Member("event")) l.event = std::string(v->StringOrEmpty());
        if (auto v = root.Member("why")) l.why = std::string(v->StringOrEmpty());
        if (auto v = root.Member("signaled")) l.signaled = v->Bool().value_or(false);
      }
      ran.lines.push_back(l);
      onLine(sender, l);
    });
  }
  (*child)->ReadStderr(ctx, [&](std::string_view s) { ran.err.append(s); });
  auto st = (*child)->WaitFor(std::chrono::seconds(30));
  EXPECT_TRUE(st.has_value()) << scenario << " did not end";
  if (!st) (*child)->Stop(SIGKILL, {});
  ran.status = st.value_or(proc::ExitStatus{});
  return ran;
}

std::vector<std::string> events(const Ran& r) {
  std::vector<std::string> out;
  for (const auto& l : r.lines) out.push_back(l.event);
  return out;
}

TEST(StopSignalSignalsTest, BeforeAStopSignalExistsSignalsEndTheProcess) {
  for (int sig : {SIGINT, SIGTERM}) {
    Ran r = runChild("default", [sig](Sender& c, const Line& l) {
      if (l.event == "ready") c.send(sig);
    });
    EXPECT_FALSE(r.status.exited);
    EXPECT_EQ(r.status.signal, sig);
  }
}

TEST(StopSignalSignalsTest, SleepersWakeAndTheFirstSignalWins) {
  Ran r = runChild("sleepers", [](Sender& c, const Line& l) {
    if (l.event == "ready") c.send(SIGTERM);
    if (l.event == "woke") c.send(SIGINT);
  });
  ASSERT_EQ(events(r), (std::vector<std::string>{"ready", "woke", "after"}));
  EXPECT_EQ(r.lines[1].why, "signal 15");
  EXPECT_TRUE(r.lines[1].signaled);
  // The interrupt that came second changed nothing, and did not end the process.
  EXPECT_EQ(r.lines[2].why, "signal 15");
  EXPECT_TRUE(r.status.Success()) << r.status.Text();
  EXPECT_EQ(r.err, "");
}

TEST(StopSignalSignalsTest, AnInterruptAfterTheLengthRanOutKeepsSeconds) {
  Ran r = runChild("wait", [](Sender& c, const Line& l) {
    if (l.event == "ready") c.send(SIGINT);
  });
  ASSERT_EQ(events(r), (std::vector<std::string>{"stop", "ready", "after"}));
  EXPECT_EQ(r.lines[0].why, "seconds");
  EXPECT_EQ(r.lines[2].why, "seconds");
  EXPECT_FALSE(r.lines[2].signaled);
  EXPECT_TRUE(r.status.Success()) << r.status.Text();
}

TEST(StopSignalSignalsTest, WaitForNoTimePrintsTheReasonThatCameFirst) {
  Ran now = runChild("wait0", [](Sender&, const Line&) {});
  ASSERT_EQ(events(now), (std::vector<std::string>{"stop"}));
  EXPECT_EQ(now.lines[0].why, "seconds");
  EXPECT_TRUE(now.status.Success()) << now.status.Text();

  Ran after = runChild("signal-then-wait0", [](Sender& c, const Line& l) {
    if (l.event == "ready") c.send(SIGINT);
  });
  ASSERT_EQ(events(after), (std::vector<std::string>{"ready", "stop"}));
  EXPECT_EQ(after.lines[1].why, "signal 2");
  EXPECT_TRUE(after.status.Success()) << after.status.Text();
}

TEST(StopSignalSignalsTest, TheStopLineHasTheWallClockTime) {
  Ran r = runChild("wait0", [](Sender&, const Line&) {});
  ASSERT_EQ(r.lines.size(), 1u);
  auto doc = base::json::Document::Parse(r.lines[0].raw);
  ASSERT_TRUE(doc);
  auto t = doc->Root().Member("t");
  ASSERT_TRUE(t && t->Int());
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_NEAR(static_cast<double>(*t->Int()), static_cast<double>(now), 60'000);
  EXPECT_EQ(r.lines[0].raw.find("{\"event\":\"stop\",\"t\":"), 0u) << r.lines[0].raw;
}

TEST(DieTest, PrintsTheCodeOverExtraKeysOfTheSameNameAndExits) {
  Ran r = runChild("die", [](Sender&, const Line&) {});
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].raw, R"({"error":"bad thing","event":"error","k":1})");
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 7);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace pelmora::rec
