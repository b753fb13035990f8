// The sweep of what a killed run left, with real processes: ids handed on to strangers in a
// private process namespace, and runs killed in the middle of starting their children.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/proc/ledger.h"
#include "internal/proc/proc.h"
#include "internal/proc/test_child.h"

extern char** environ;

namespace pelmora::proc {
namespace {

using namespace std::chrono_literals;
using testing::ChildSpec;
using testing::StartOrDie;

// Set in the copy of this program that runs inside the private namespace.
constexpr const char* kInside = "PELMORA_SWEEP_TEST_INSIDE";

// The next process started in this namespace gets the id.
void GiveIdTo(pid_t id) { std::ofstream("/proc/sys/kernel/ns_last_pid") << id - 1; }

std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A killed run's command session, engine group and recording helper each end by themselves, and
// the system hands their ids to programs that have nothing to do with the app: a session leader
// and a group leader that leave a member behind, and a lone process. The next run's sweep
// leaves every one of them running, and says so for the group and the session.
TEST(SweepNamespaceTest, StrangersGivenTheIdsOfAKilledRunsChildrenAreLeft) {
  if (std::getenv(kInside) == nullptr) {
    // Here: run this very test again as the first process of a namespace of its own, where ids
    // can be handed on at will.
    if (::geteuid() != 0) GTEST_SKIP() << "a private process namespace needs root here";
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/unshare here";
    Spec s = testing::PathSpec("/usr/bin/unshare");
    s.args = {"--pid",
              "--fork",
              "--mount-proc",
              "--kill-child",
              SelfPath(),
              "--gtest_filter=SweepNamespaceTest.StrangersGivenTheIdsOfAKilledRunsChildrenAreLeft"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kInside) + "=1");
    s.env = env;
    s.err = Output::kMerge;
    auto r = proc::Run(s, {.timeout = 120s});
    ASSERT_TRUE(r) << r.error().Text();
    if (r->out.find("unshare failed") != std::string::npos) {
      GTEST_SKIP() << "no private process namespace here: " << r->out;
    }
    EXPECT_TRUE(r->status.Success()) << r->out;
    EXPECT_THAT(r->out, ::testing::HasSubstr("[  PASSED  ] 1 test"));
    return;
  }

  testing::TempDir dir;
  const std::string path = dir.Path() + "/children.json";
  std::unique_ptr<Child> command, engine, recorder;
  {
    auto ledger = Ledger::Open(path);
    Ledger::Use use(ledger);
    // Ids far apart, so what the strangers fork does not take the next one.
    auto start = [](Group g, Leftover how) {
      static pid_t next = 1000;
      GiveIdTo(next);
      next += 1000;
      Spec s = ChildSpec({"sleep-forever"});
      s.group = g;
      s.leftover = std::move(how);
      return StartOrDie(s);
    };
    command = start(Group::kOwnSession, Leftover{"command", SIGTERM, 3s});
    engine = start(Group::kOwnGroup, Leftover{"engine", SIGINT, 8s});
    recorder = start(Group::kInherit, Leftover{"recorder", SIGINT, 20s});
  }  // the run dies: nothing more is written

  // Each child ends by itself, and its id goes to a stranger.
  auto stranger = [](pid_t id, Group g, std::vector<std::string> steps) {
    GiveIdTo(id);
    Spec s = ChildSpec(std::move(steps));
    s.group = g;
    return StartOrDie(s);
  };
  const pid_t sessionId = command->Pid(), groupId = engine->Pid(), loneId = recorder->Pid();
  const uint64_t lastStart = ProcessOf(recorder->Pid()).value_or(ProcessInfo{}).start;
  for (auto* c : {&command, &engine, &recorder}) (*c)->Stop(SIGKILL, 0s);
  // A system hands an id on only after a tick of the start clock has passed at the least (it
  // goes round its whole range first): an id and a start time name one process.
  ASSERT_TRUE(testing::WaitUntil([&] { return StartClockNow() > lastStart; }));

  // setsid, a fork, and the leader exits: its member stays in the session.
  auto leader =
      stranger(sessionId, Group::kOwnSession, {"grandchild", "group", "600000", "exit", "0"});
  ASSERT_EQ(leader->Pid(), sessionId);
  const pid_t sessionMember = std::stoi(testing::ReadUntil(*leader, "\n"));
  ASSERT_TRUE(leader->Wait().Success());
  // setpgid(0, 0), a fork, and the leader exits: its member stays in the group.
  auto groupLeader =
      stranger(groupId, Group::kOwnGroup, {"grandchild", "group", "600000", "exit", "0"});
  ASSERT_EQ(groupLeader->Pid(), groupId);
  const pid_t groupMember = std::stoi(testing::ReadUntil(*groupLeader, "\n"));
  ASSERT_TRUE(groupLeader->Wait().Success());
  // A plain process.
  auto lone = stranger(loneId, Group::kInherit, {"sleep-forever"});
  ASSERT_EQ(lone->Pid(), loneId);

  std::vector<std::string> logged;
  ASSERT_TRUE(Ledger::Open(path)->SweepLeftovers(
      {}, {.poll = 5ms, .log = [&](const std::string& line) { logged.push_back(line); }}));
  EXPECT_FALSE(testing::Gone(sessionMember));
  EXPECT_FALSE(testing::Gone(groupMember));
  EXPECT_FALSE(testing::Gone(lone->Pid()));
  const std::string why = ", 프로세스 1개): 처음 프로세스가 이미 끝나 우리 것인지 알 수 없음";
  EXPECT_THAT(logged,
              ::testing::UnorderedElementsAre(
                  "지난 실행이 남긴 command 그대로 둠 (세션 " + std::to_string(sessionId) + why,
                  "지난 실행이 남긴 engine 그대로 둠 (그룹 " + std::to_string(groupId) + why));
  ::kill(sessionMember, SIGKILL);
  ::kill(groupMember, SIGKILL);
}

// How many processes that have not ended have "tag <tag>" among their arguments; each gets sig
// when it is not 0.
size_t Tagged(const std::string& tag, int sig = 0) {
  const std::string needle = std::string("tag") + '\0' + tag + '\0';
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string args = testing::ReadProcFile(e.path() / "cmdline");
    if (args.find(needle) == std::string::npos) continue;
    auto p = ProcessOf(std::stoi(name));
    if (!p || p->zombie) continue;
    ++n;
    if (sig != 0) ::kill(p->pid, sig);
  }
  return n;
}

// A run starting four background jobs and four foreground commands at once is killed anywhere
// from before its first start to after its last: the next start ends every command it had
// started, and the jobs in them, every time.
TEST(SweepBurstTest, NothingOutlivesARunKilledWhileStartingItsChildren) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/children.json";
  std::vector<std::string> leaks;
  for (int round = 0; round < 40; ++round) {
    const std::string tag = "burst-" + std::to_string(::getpid()) + "-" + std::to_string(round);
    std::filesystem::remove(path);
    Spec s = testing::PathSpec(LEDGER_BURST_RUN);
    s.args = {path, testing::kChildPath, tag};
    auto run = StartOrDie(s);
    // Spread over 0-250 ms, the same every time.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 97 % 251));
    run->Stop(SIGKILL, 0s);
    std::vector<std::string> logged;
    ASSERT_TRUE(Ledger::Open(path)->SweepLeftovers(
        {}, {.poll = 5ms, .log = [&](const std::string& line) { logged.push_back(line); }}));
    if (size_t left = Tagged(tag); left > 0) {
      leaks.push_back(tag + ": " + std::to_string(left) + " left; " +
                      ::testing::PrintToString(logged));
      Tagged(tag, SIGKILL);
    }
  }
  EXPECT_THAT(leaks, ::testing::IsEmpty());
}

// The descriptors a process holds that lead to `path`.
size_t Holding(pid_t pid, const std::string& path) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec) == path) ++n;
  }
  return n;
}

// Where close_range is refused, a held child still closes what it inherited (the app lock
// among it) before it waits, and leaves once the run that started it dies before letting it run:
// the next run can take the lock, and its sweep can run.
TEST(HeldChildTest, WithoutCloseRangeItLetsGoAndLeavesWhenTheRunDies) {
  testing::TempDir dir;
  const std::string lock = dir.Path() + "/app.lock";
  Spec s = testing::PathSpec(HELD_START_RUN);
  s.args = {lock, testing::kChildPath};
  s.env = std::vector<std::string>{std::string("LD_PRELOAD=") + CLOSE_RANGE_ENOSYS,
                                   "ASAN_OPTIONS=verify_asan_link_order=0"};
  auto run = StartOrDie(s);
  std::string lines;
  run->ReadStdout({}, [&](std::string_view t) {
    lines.append(t);
    if (std::count(lines.begin(), lines.end(), '\n') == 2) run->StopReading();
  });
  ASSERT_THAT(lines, ::testing::StartsWith("close_range refused\n")) << lines;
  const pid_t child = std::stoi(lines.substr(lines.find('\n') + 1));
  struct cleanup {
    pid_t pid;
    ~cleanup() { ::kill(pid, SIGKILL); }
  } atEnd{child};

  EXPECT_TRUE(testing::WaitUntil([&] { return Holding(child, lock) == 0; }))
      << "the held child still holds the lock";
  run->Stop(SIGKILL, 0s);
  EXPECT_TRUE(testing::WaitGone(child)) << "the held child waits on";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

}  // namespace
}  // namespace pelmora::proc
