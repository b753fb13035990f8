#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/proc/ledger.h"
#include "internal/proc/test_child.h"

namespace pelmora::proc {
namespace {

using namespace std::chrono_literals;

// A computer of listed processes for the sweep: a held process answers while it is listed with
// the start it was held with; every signal to end is noted, and ends the process unless it is
// stubborn (then only SIGKILL does). SIGSTOP and SIGCONT are noted apart. A process of `forks`
// forks its member as the first signal reaches it, before the signal takes effect.
struct fakeComputer {
  std::vector<ProcessInfo> procs;
  std::vector<pid_t> stubborn;
  std::vector<std::pair<pid_t, ProcessInfo>> forks;
  std::vector<std::pair<pid_t, int>> sent;
  std::vector<std::pair<pid_t, int>> paused;

  std::optional<ProcessInfo> find(pid_t pid, uint64_t start) const {
    for (const ProcessInfo& p : procs) {
      if (p.pid == pid && p.start == start && !p.zombie) return p;
    }
    return std::nullopt;
  }

  class held final : public Pinned {
   public:
    held(fakeComputer& c, pid_t pid, uint64_t start) : c_(c), pid_(pid), start_(start) {}
    std::optional<ProcessInfo> Info() override { return c_.find(pid_, start_); }
    bool Signal(int sig) override {
      if (!Info()) return false;
      if (auto f = std::ranges::find(c_.forks, pid_, &std::pair<pid_t, ProcessInfo>::first);
          f != c_.forks.end()) {
        c_.procs.push_back(f->second);
        c_.forks.erase(f);
      }
      if (sig == SIGSTOP || sig == SIGCONT) {
        c_.paused.emplace_back(pid_, sig);
        for (ProcessInfo& p : c_.procs) {
          if (p.pid == pid_) p.stopped = sig == SIGSTOP;
        }
        return true;
      }
      c_.sent.emplace_back(pid_, sig);
      if (sig == SIGKILL || std::ranges::find(c_.stubborn, pid_) == c_.stubborn.end()) {
        std::erase_if(c_.procs, [&](const ProcessInfo& p) { return p.pid == pid_; });
      }
      return true;
    }

   private:
    fakeComputer& c_;
    const pid_t pid_;
    const uint64_t start_;
  };

  std::unique_ptr<Pinned> pin(pid_t pid) {
    for (const ProcessInfo& p : procs) {
      if (p.pid == pid && !p.zombie) return std::make_unique<held>(*this, pid, p.start);
    }
    return nullptr;
  }
};

constexpr pid_t kChild = 4000;
constexpr uint64_t kStart = 100;
constexpr uint64_t kClockNow = 1'000'000;  // later than every start below

ProcessInfo Proc(pid_t pid, pid_t ppid, pid_t pgid, pid_t sid, uint64_t start) {
  return ProcessInfo{.pid = pid, .ppid = ppid, .pgid = pgid, .sid = sid, .start = start};
}

LedgerEntry Entry(Scope scope, pid_t id = kChild, uint64_t start = kStart, uint64_t seen = 0) {
  return LedgerEntry{.kind = "command",
                     .scope = scope,
                     .id = id,
                     .start = start,
                     .signal = SIGTERM,
                     .grace = 1h,
                     .seen = seen};
}

// The last moment the killed run took while its child was alive.
constexpr uint64_t kSeen = 200;

struct sweepCase {
  std::string name;
  LedgerEntry entry;
  std::vector<ProcessInfo> procs;
  std::vector<std::pair<pid_t, int>> signals;  // in any order
  std::vector<std::string> logged;
  uint64_t clock = kClockNow;
};

std::vector<sweepCase> Cases() {
  const pid_t self = ::getpid();
  const uint64_t selfStart = ProcessOf(self).value_or(ProcessInfo{}).start;
  const std::string leftChildEnded = ": 처음 프로세스가 이미 끝나 우리 것인지 알 수 없음";
  return {
      {"the child alive: it, its members in groups of their own and their children",
       Entry(Scope::kSession),
       {Proc(kChild, 1, kChild, kChild, kStart), Proc(4001, kChild, 4001, kChild, 150),
        Proc(4002, 4001, 4001, kChild, 160), Proc(4003, 4001, 4001, kChild, 160)},
       {{kChild, SIGTERM}, {4001, SIGTERM}, {4002, SIGTERM}, {4003, SIGTERM}},
       {"지난 실행이 남긴 command 끝냄 (세션 4000, 프로세스 4개)"}},
      {"the child alive, no start clock: members are proven while it lives",
       Entry(Scope::kGroup),
       {Proc(kChild, 1, kChild, 900, kStart), Proc(4001, kChild, kChild, 900, 150)},
       {{kChild, SIGTERM}, {4001, SIGTERM}},
       {"지난 실행이 남긴 command 끝냄 (그룹 4000, 프로세스 2개)"},
       0},
      {"the child gone: its members are left",
       Entry(Scope::kSession),
       {Proc(4001, 1, 4001, kChild, 150), Proc(4002, 4001, 4001, kChild, 160)},
       {},
       {"지난 실행이 남긴 command 그대로 둠 (세션 4000, 프로세스 2개)" + leftChildEnded}},
      {"the child gone, nothing of it left: no line", Entry(Scope::kGroup), {}, {}, {}},
      {"the id reused by the leader of another session",
       Entry(Scope::kSession),
       {Proc(kChild, 1, kChild, kChild, 300), Proc(4001, 1, kChild, kChild, 350)},
       {},
       {"지난 실행이 남긴 command 그대로 둠 (세션 4000, 프로세스 2개): 번호가 다른 프로세스에 "
        "넘어감"}},
      {"the id reused by the leader of another group",
       Entry(Scope::kGroup),
       {Proc(kChild, 1, kChild, 900, 300), Proc(4001, kChild, kChild, 900, 350)},
       {},
       {"지난 실행이 남긴 command 그대로 둠 (그룹 4000, 프로세스 2개): 번호가 다른 프로세스에 "
        "넘어감"}},
      {"the id reused by a lone process",
       Entry(Scope::kProcess),
       {Proc(kChild, 1, 900, 900, 300)},
       {},
       {}},
      {"a member started after the crash, while the child lives",
       Entry(Scope::kGroup),
       {Proc(kChild, 1, kChild, 900, kStart), Proc(4001, kChild, kChild, 900, 90'000)},
       {{kChild, SIGTERM}, {4001, SIGTERM}},
       {"지난 실행이 남긴 command 끝냄 (그룹 4000, 프로세스 2개)"}},
      {"a member started before the child is not its",
       Entry(Scope::kGroup),
       {Proc(kChild, 1, kChild, 900, kStart), Proc(4001, 900, kChild, 900, 50)},
       {{kChild, SIGTERM}},
       {"지난 실행이 남긴 command 끝냄 (그룹 4000, 프로세스 1개)"}},
      {"a member that left the session is not its",
       Entry(Scope::kSession),
       {Proc(kChild, 1, kChild, kChild, kStart), Proc(4001, kChild, 4001, 4001, 150)},
       {{kChild, SIGTERM}},
       {"지난 실행이 남긴 command 끝냄 (세션 4000, 프로세스 1개)"}},
      {"a zombie member gets nothing",
       Entry(Scope::kSession),
       {Proc(kChild, 1, kChild, kChild, kStart), ProcessInfo{.pid = 4001,
                                                             .ppid = kChild,
                                                             .pgid = kChild,
                                                             .sid = kChild,
                                                             .start = 150,
                                                             .zombie = true}},
       {{kChild, SIGTERM}},
       {"지난 실행이 남긴 command 끝냄 (세션 4000, 프로세스 1개)"}},
      {"a row naming process 1",
       Entry(Scope::kSession, 1, 1),
       {Proc(1, 0, 1, 1, 1), Proc(4001, 1, 1, 1, 150)},
       {},
       {"지난 실행이 남긴 command 그대로 둠 (세션 1, 프로세스 2개): 이 앱이나 1번 프로세스를 "
        "가리킴"}},
      {"a row naming this process",
       Entry(Scope::kProcess, self, selfStart),
       {Proc(self, 1, self, self, selfStart)},
       {},
       {"지난 실행이 남긴 command 그대로 둠 (프로세스 " + std::to_string(self) +
        ", 프로세스 1개): 이 앱이나 1번 프로세스를 가리킴"}},
      {"a child that has not made its group yet: it alone",
       Entry(Scope::kGroup),
       {Proc(kChild, 1, 3999, 3999, kStart), Proc(4001, 3999, 3999, 3999, 150)},
       {{kChild, SIGTERM}},
       {"지난 실행이 남긴 command 끝냄 (그룹 4000, 프로세스 1개)"}},
      // The id and the start time are what names a process: the system does not hand an id out
      // twice within one tick of the start clock, so a row naming a process with its exact start
      // time names that process.
      // The killed run's last moment proves what started before it, though the first process
      // has gone since (its output's reader died with the run).
      {"the child gone: members started before its last moment, and their children",
       Entry(Scope::kSession, kChild, kStart, kSeen),
       {Proc(4001, 1, 4001, kChild, 150), Proc(4002, 4001, 4001, kChild, 5000),
        Proc(4003, 1, kChild, kChild, kSeen - 1)},
       {{4001, SIGTERM}, {4002, SIGTERM}, {4003, SIGTERM}},
       {"지난 실행이 남긴 command 끝냄 (세션 4000, 프로세스 3개)"}},
      {"the child gone: a group member started before its last moment",
       Entry(Scope::kGroup, kChild, kStart, kSeen),
       {Proc(4001, 1, kChild, 900, 150)},
       {{4001, SIGTERM}},
       {"지난 실행이 남긴 command 끝냄 (그룹 4000, 프로세스 1개)"}},
      {"the child gone: what started after its last moment, its parents gone, is left",
       Entry(Scope::kSession, kChild, kStart, kSeen),
       // Started in the tick of the moment: maybe after it.
       {Proc(4001, 1, 4001, kChild, 150), Proc(4005, 1, 4005, kChild, kSeen)},
       {{4001, SIGTERM}},
       {"지난 실행이 남긴 command 끝냄 (세션 4000, 프로세스 1개)",
        "지난 실행이 남긴 command 그대로 둠 (세션 4000, 프로세스 1개)" + leftChildEnded}},
      {"the child gone, nothing started before its last moment: left",
       Entry(Scope::kSession, kChild, kStart, kSeen),
       {Proc(4005, 1, 4005, kChild, kSeen + 1)},
       {},
       {"지난 실행이 남긴 command 그대로 둠 (세션 4000, 프로세스 1개)" + leftChildEnded}},
      {"a moment proves nothing for a lone process",
       Entry(Scope::kProcess, kChild, kStart, kSeen),
       {Proc(kChild, 1, 900, 900, 300)},
       {},
       {}},
      {"the id reused by a stranger's session after the last moment",
       Entry(Scope::kSession, kChild, kStart, kSeen),
       {Proc(kChild, 1, kChild, kChild, 300), Proc(4001, kChild, kChild, kChild, 350)},
       {},
       {"지난 실행이 남긴 command 그대로 둠 (세션 4000, 프로세스 2개): 번호가 다른 프로세스에 "
        "넘어감"}},
      {"a row naming a process with its exact start time",
       Entry(Scope::kProcess),
       {Proc(kChild, 1, 3999, 3999, kStart)},
       {{kChild, SIGTERM}},
       {"지난 실행이 남긴 command 끝냄 (프로세스 4000, 프로세스 1개)"}},
  };
}

// Every kind of row a killed run (or a damaged file) can leave, against the processes the
// computer then has: only what is proven the run's is signalled; what is left is said.
TEST(SweepTest, SignalsOnlyWhatIsProvenOurs) {
  for (const sweepCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    fakeComputer computer{.procs = c.procs};
    std::vector<std::string> logged;
    ASSERT_TRUE(EndLeftovers({}, {c.entry},
                             {.poll = 1ms,
                              .log = [&](const std::string& line) { logged.push_back(line); },
                              .list = [&] { return computer.procs; },
                              .pin = [&](pid_t pid) { return computer.pin(pid); },
                              .start_now = [&] { return c.clock; }}));
    EXPECT_THAT(computer.sent, ::testing::UnorderedElementsAreArray(c.signals));
    EXPECT_THAT(logged, ::testing::ElementsAreArray(c.logged));
  }
}

// A member that ignores the first signal gets SIGKILL after the grace, though its leader ended
// at the first: it was proven while the leader lived. A process that joined the session after
// the leader ended and whose parent is not a proven one is left, and said.
TEST(SweepTest, WhatWasProvenStaysProvenAfterTheChildEnds) {
  fakeComputer computer{
      .procs = {Proc(kChild, 1, kChild, kChild, kStart), Proc(4001, kChild, 4001, kChild, 150)},
      .stubborn = {4001}};
  LedgerEntry e = Entry(Scope::kSession);
  e.grace = 500ms;
  std::vector<std::string> logged;
  bool orphan = false;
  ASSERT_TRUE(EndLeftovers({}, {e},
                           {.poll = 1ms,
                            .log = [&](const std::string& line) { logged.push_back(line); },
                            .list =
                                [&] {
                                  // Once the leader has ended, an orphan of the session appears: a
                                  // fork of a member that ended meanwhile, or anyone's (the id
                                  // cannot tell).
                                  if (!orphan && !computer.find(kChild, kStart)) {
                                    orphan = true;
                                    computer.procs.push_back(Proc(4005, 1, 4005, kChild, 5000));
                                  }
                                  return computer.procs;
                                },
                            .pin = [&](pid_t pid) { return computer.pin(pid); },
                            .start_now = [] { return uint64_t{200}; }}));
  EXPECT_THAT(computer.sent,
              ::testing::ElementsAre(std::pair{kChild, SIGTERM}, std::pair{4001, SIGTERM},
                                     std::pair{4001, SIGKILL}));
  EXPECT_THAT(logged,
              ::testing::ElementsAre(
                  "지난 실행이 남긴 command 끝냄 (세션 4000, 프로세스 2개, 강제 종료)",
                  "지난 실행이 남긴 command 그대로 둠 (세션 4000, 프로세스 1개): 처음 프로세스가 "
                  "이미 끝나 우리 것인지 알 수 없음"));
}

// A child forks a member just as the sweep's signal reaches it, in the very tick of the last
// reading, and ends: the member is found and signalled all the same, whatever the signal. Every
// process is stopped before its signal and let go on after it.
TEST(SweepTest, AMemberForkedAsTheChildIsToldToEndIsFound) {
  struct forkCase {
    std::string name;
    Duration grace;
    std::vector<pid_t> stubborn;
    std::vector<std::pair<pid_t, int>> signals;
  };
  const std::vector<forkCase> cases = {
      {"the signal to end", 1h, {}, {{kChild, SIGTERM}, {4009, SIGTERM}}},
      {"no grace: SIGKILL", 0s, {}, {{kChild, SIGKILL}, {4009, SIGKILL}}},
      {"the signal ignored, then SIGKILL",
       20ms,
       {kChild, 4009},
       {{kChild, SIGTERM}, {4009, SIGTERM}, {kChild, SIGKILL}, {4009, SIGKILL}}},
  };
  for (const forkCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakeComputer computer{.procs = {Proc(kChild, 1, kChild, kChild, kStart)},
                          .stubborn = c.stubborn,
                          .forks = {{kChild, Proc(4009, kChild, 4009, kChild, kClockNow)}}};
    LedgerEntry e = Entry(Scope::kSession);
    e.grace = c.grace;
    std::vector<std::string> logged;
    ASSERT_TRUE(EndLeftovers({}, {e},
                             {.poll = 1ms,
                              .log = [&](const std::string& line) { logged.push_back(line); },
                              .list = [&] { return computer.procs; },
                              .pin = [&](pid_t pid) { return computer.pin(pid); },
                              .start_now = [] { return kClockNow; }}));
    EXPECT_THAT(computer.sent, ::testing::UnorderedElementsAreArray(c.signals));
    EXPECT_THAT(logged, ::testing::Each(::testing::HasSubstr("끝냄 (세션 4000, 프로세스 2개")));
    EXPECT_THAT(computer.paused, ::testing::IsSupersetOf({std::pair{kChild, SIGSTOP},
                                                          std::pair{4009, SIGSTOP}}));
    EXPECT_TRUE(computer.procs.empty());
  }
}

// A stop during the sweep leaves no time for the grace: what is proven by then gets SIGKILL at
// once, whether it ignored the first signal or not, and the sweep answers that it did not finish.
TEST(SweepTest, AStopKillsWhatIsProvenAtOnce) {
  fakeComputer computer{
      .procs = {Proc(4001, 1, 4001, kChild, 150), Proc(4002, 4001, 4001, kChild, 5000),
                Proc(4005, 1, 4005, kChild, 6000)},
      .stubborn = {4001, 4002, 4005}};
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  std::vector<std::string> logged;
  EXPECT_FALSE(EndLeftovers(ctx, {Entry(Scope::kSession, kChild, kStart, kSeen)},
                            {.poll = 1h,
                             .log = [&](const std::string& line) { logged.push_back(line); },
                             .list =
                                 [&, &stop = stop] {
                                   stop();
                                   return computer.procs;
                                 },
                             .pin = [&](pid_t pid) { return computer.pin(pid); },
                             .start_now = [] { return kClockNow; }}));
  EXPECT_THAT(computer.sent,
              ::testing::UnorderedElementsAre(std::pair{4001, SIGTERM}, std::pair{4002, SIGTERM},
                                              std::pair{4001, SIGKILL}, std::pair{4002, SIGKILL}));
  EXPECT_THAT(logged, ::testing::IsEmpty());
}

// A start stopped while it sweeps hands the killed run's entries on whole, with the later moment
// at which it saw a recorded child alive: the next start proves by it what the child started
// meanwhile, though the child has ended by then.
TEST(SweepTest, AStoppedSweepHandsItsEntriesOn) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/children.json";
  LedgerEntry e = Entry(Scope::kSession, kChild, kStart, kSeen);
  LedgerEntry lone = Entry(Scope::kProcess, 5000, kStart);
  {
    auto killed = Ledger::Open(path, {.start_now = [] { return kSeen; }});
    ASSERT_TRUE(killed->Add(e));
    ASSERT_TRUE(killed->Add(lone));
  }
  // The child ignores its signal; a member it forks after the killed run's last moment is found
  // by the next start only because the stopped one saw the child alive after that.
  fakeComputer computer{.procs = {Proc(kChild, 1, kChild, kChild, kStart)}, .stubborn = {kChild}};
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  uint64_t clock = 1000;
  auto stopped = Ledger::Open(path, {.start_now = [] { return kClockNow; }});
  ASSERT_EQ(stopped->Leftovers().size(), 2u);
  EXPECT_FALSE(stopped->SweepLeftovers(ctx, {.poll = 1h,
                                             .list =
                                                 [&, &stop = stop] {
                                                   stop();
                                                   return computer.procs;
                                                 },
                                             .pin = [&](pid_t pid) { return computer.pin(pid); },
                                             .start_now = [&] { return clock += 10; }}));

  auto next = Ledger::Open(path, {.start_now = [] { return kClockNow; }});
  auto left = next->Leftovers();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, kChild);
  EXPECT_GT(left[0].seen, 1000u);
  EXPECT_EQ(left[1].id, 5000);

  computer.procs = {Proc(4001, 1, 4001, kChild, 1005), Proc(4002, 1, 4002, kChild, kClockNow)};
  computer.sent.clear();
  std::vector<std::string> logged;
  ASSERT_TRUE(next->SweepLeftovers({}, {.poll = 1ms,
                                        .log = [&](const std::string& l) { logged.push_back(l); },
                                        .list = [&] { return computer.procs; },
                                        .pin = [&](pid_t pid) { return computer.pin(pid); },
                                        .start_now = [] { return kClockNow; }}));
  EXPECT_THAT(computer.sent, ::testing::ElementsAre(std::pair{4001, SIGTERM}));
  EXPECT_TRUE(next->Leftovers().empty());
}

}  // namespace
}  // namespace pelmora::proc
