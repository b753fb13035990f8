// Real interrupt and terminate signals sent to a child program (test_child.cpp) that makes a
// stop signal on its main loop.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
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

// Runs a scenario; `onLine` sees each line as it comes and may signal the child.
Ran runChild(const std::string& scenario,
             const std::function<void(proc::Child&, const Line&)>& onLine) {
  Ran ran;
  auto child = proc::Child::Start(proc::Spec{.path = REC_TEST_CHILD, .args = {scenario}});
  EXPECT_TRUE(child) << base::ErrorText(child);
  if (!child) return ran;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  (*child)->ReadLines(ctx, 0, [&](std::string_view text) {
    Line l;
    l.raw = std::string(text);
    if (auto doc = base::json::Document::Parse(text)) {
      auto root = doc->Root();
      if (auto v = root.Member("event")) l.event = std::string(v->StringOrEmpty());
      if (auto v = root.Member("why")) l.why = std::string(v->StringOrEmpty());
      if (auto v = root.Member("signaled")) l.signaled = v->Bool().value_or(false);
    }
    ran.lines.push_back(l);
    onLine(**child, l);
  });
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
    Ran r = runChild("default", [sig](proc::Child& c, const Line& l) {
      if (l.event == "ready") c.Signal(sig);
    });
    EXPECT_FALSE(r.status.exited);
    EXPECT_EQ(r.status.signal, sig);
  }
}

TEST(StopSignalSignalsTest, SleepersWakeAndTheFirstSignalWins) {
  Ran r = runChild("sleepers", [](proc::Child& c, const Line& l) {
    if (l.event == "ready") c.Signal(SIGTERM);
    if (l.event == "woke") c.Signal(SIGINT);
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
  Ran r = runChild("wait", [](proc::Child& c, const Line& l) {
    if (l.event == "ready") c.Signal(SIGINT);
  });
  ASSERT_EQ(events(r), (std::vector<std::string>{"stop", "ready", "after"}));
  EXPECT_EQ(r.lines[0].why, "seconds");
  EXPECT_EQ(r.lines[2].why, "seconds");
  EXPECT_FALSE(r.lines[2].signaled);
  EXPECT_TRUE(r.status.Success()) << r.status.Text();
}

TEST(StopSignalSignalsTest, WaitForNoTimePrintsTheReasonThatCameFirst) {
  Ran now = runChild("wait0", [](proc::Child&, const Line&) {});
  ASSERT_EQ(events(now), (std::vector<std::string>{"stop"}));
  EXPECT_EQ(now.lines[0].why, "seconds");
  EXPECT_TRUE(now.status.Success()) << now.status.Text();

  Ran after = runChild("signal-then-wait0", [](proc::Child& c, const Line& l) {
    if (l.event == "ready") c.Signal(SIGINT);
  });
  ASSERT_EQ(events(after), (std::vector<std::string>{"ready", "stop"}));
  EXPECT_EQ(after.lines[1].why, "signal 2");
  EXPECT_TRUE(after.status.Success()) << after.status.Text();
}

TEST(StopSignalSignalsTest, TheStopLineHasTheWallClockTime) {
  Ran r = runChild("wait0", [](proc::Child&, const Line&) {});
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
  Ran r = runChild("die", [](proc::Child&, const Line&) {});
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].raw, R"({"error":"bad thing","event":"error","k":1})");
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 7);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace pelmora::rec
