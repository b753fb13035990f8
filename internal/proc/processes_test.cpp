#include "internal/proc/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "internal/proc/proc.h"
#include "internal/proc/test_child.h"

namespace pelmora::proc {
namespace {

using namespace std::chrono_literals;
using testing::ChildSpec;
using testing::StartOrDie;

// The list tells a child's parent, group and session as the child itself sees them, and a
// grandchild started later has a later start.
TEST(ProcessesTest, ListsGroupsSessionsAndStarts) {
  Spec spec =
      ChildSpec({"print-ids", "sleep", "20", "grandchild", "own-group", "600000", "sleep-forever"});
  spec.group = Group::kOwnSession;
  auto child = StartOrDie(spec);
  std::string text;
  child->ReadStdout({}, [&](std::string_view s) {
    text.append(s);
    if (std::count(text.begin(), text.end(), '\n') == 2) child->StopReading();
  });
  std::istringstream in(text);
  pid_t pid = 0, pgid = 0, sid = 0, grandchild = 0;
  in >> pid >> pgid >> sid >> grandchild;
  ASSERT_EQ(pid, child->Pid());

  std::optional<ProcessInfo> c, g;
  for (const ProcessInfo& p : ListProcesses()) {
    if (p.pid == pid) c = p;
    if (p.pid == grandchild) g = p;
  }
  ASSERT_TRUE(c && g);
  EXPECT_EQ(c->ppid, getpid());
  EXPECT_EQ(c->pgid, pgid);
  EXPECT_EQ(c->sid, sid);
  EXPECT_EQ(c->sid, pid);
  EXPECT_FALSE(c->zombie);
  EXPECT_EQ(g->ppid, pid);
  EXPECT_EQ(g->pgid, grandchild);
  EXPECT_EQ(g->sid, pid);
  EXPECT_GT(g->start, c->start);  // 20 ms apart, in ticks of 10 ms at most
  EXPECT_EQ(ProcessOf(pid)->start, c->start);
  EXPECT_FALSE(BootID().empty());
  EXPECT_EQ(BootID(), BootID());

  child->Signal(SIGKILL);
  child->Wait();
  EXPECT_TRUE(testing::WaitGone(grandchild));
  EXPECT_FALSE(ProcessOf(pid));
}

// A signal to a session leader, and the kill when it ends, reach every group of its session;
// a process that made a session of its own is outside it.
TEST(ProcessesTest, SessionLeadersReachTheirWholeSession) {
  struct Case {
    std::string how;  // the grandchild's own group, or its own session
    bool signal;      // a signal to the leader, or the leader's own end
    bool reached;
  } cases[] = {
      {"own-group", true, true},
      {"own-group", false, true},
      {"session", true, false},
      {"session", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how + (c.signal ? " signal" : " end"));
    // The leader ends when its input does.
    Spec spec = ChildSpec({"grandchild", c.how, "600000", "echo"});
    spec.input = Input::kPipe;
    spec.group = Group::kOwnSession;
    spec.kill_group_on_exit = true;
    auto child = StartOrDie(spec);
    pid_t grandchild = std::stoi(testing::ReadUntil(*child, "\n"));
    // The grandchild makes its session itself, a moment after it was printed.
    if (c.how == "session") {
      auto until = std::chrono::steady_clock::now() + 30s;
      while (ProcessOf(grandchild).value_or(ProcessInfo{}).sid != grandchild &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
    }
    if (c.signal) {
      child->Signal(SIGTERM);
    } else {
      child->CloseInput();
    }
    child->Wait();
    EXPECT_EQ(testing::WaitGone(grandchild, c.reached ? 30s : 0s), c.reached);
    kill(grandchild, SIGKILL);
  }
}

// A process that is no longer the one looked at is not signalled.
TEST(ProcessesTest, SignalIfChecksFirst) {
  auto child = StartOrDie(ChildSpec({"sleep-forever"}));
  pid_t pid = child->Pid();
  uint64_t start = ProcessOf(pid)->start;
  EXPECT_FALSE(SignalIf(pid, SIGTERM, [&](const ProcessInfo& p) { return p.start == start + 1; }));
  EXPECT_FALSE(child->WaitFor(20ms));
  EXPECT_FALSE(SignalIf(getpid(), SIGTERM, [](const ProcessInfo&) { return true; }));
  EXPECT_FALSE(SignalIf(1, SIGTERM, [](const ProcessInfo&) { return true; }));
  EXPECT_TRUE(SignalIf(pid, SIGTERM, [&](const ProcessInfo& p) { return p.start == start; }));
  EXPECT_EQ(child->Wait().Text(), "signal: terminated");
  // Ended and reaped: nothing to signal any more.
  EXPECT_FALSE(SignalIf(pid, SIGTERM, [](const ProcessInfo&) { return true; }));
}

}  // namespace
}  // namespace pelmora::proc
