#include "internal/proc/ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/proc/proc.h"
#include "internal/proc/test_child.h"

namespace pelmora::proc {
namespace {

using namespace std::chrono_literals;
using testing::ChildSpec;
using testing::StartOrDie;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

uint64_t StartOf(pid_t pid) { return ProcessOf(pid).value_or(ProcessInfo{}).start; }

// The moment the ledgers of these tests take: their start clock stands still.
constexpr uint64_t kMoment = 1234;

std::string Entry(std::string_view kind, std::string_view scope, pid_t id, int signal,
                  int grace_ms) {
  return R"({"kind":")" + std::string(kind) + R"(","scope":")" + std::string(scope) + R"(","id":)" +
         std::to_string(id) + R"(,"start":)" + std::to_string(StartOf(id)) + R"(,"signal":)" +
         std::to_string(signal) + R"(,"grace_ms":)" + std::to_string(grace_ms) + R"(,"seen":)" +
         std::to_string(kMoment) + "}";
}

// Children started with a leftover are in the file from their start until they are reaped,
// scoped by how they were started; others, and children started with no ledger in use, are not.
TEST(LedgerTest, HoldsTheChildrenUntilTheyAreReaped) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/children.json";
  auto outside = StartOrDie([] {
    Spec s = ChildSpec({"sleep-forever"});
    s.leftover = Leftover{"engine", SIGINT, 8s};
    return s;
  }());

  auto ledger = Ledger::Open(path, {.start_now = [] { return kMoment; }});
  auto use = std::make_unique<Ledger::Use>(ledger);
  EXPECT_EQ(Ledger::Current(), ledger);
  auto start = [](Group g, std::optional<Leftover> how) {
    Spec s = ChildSpec({"sleep-forever"});
    s.group = g;
    s.leftover = std::move(how);
    return StartOrDie(s);
  };
  auto command = start(Group::kOwnSession, Leftover{"command", SIGTERM, 3s});
  auto engine = start(Group::kOwnGroup, Leftover{"engine", SIGINT, 8s});
  auto recorder = start(Group::kInherit, Leftover{"recorder", SIGINT, 20s});
  auto plain = start(Group::kOwnGroup, std::nullopt);

  const std::string boot = R"({"boot":")" + BootID() + R"(","children":[)";
  EXPECT_EQ(ReadFile(path), boot + Entry("command", "session", command->Pid(), SIGTERM, 3000) +
                                "," + Entry("engine", "group", engine->Pid(), SIGINT, 8000) + "," +
                                Entry("recorder", "process", recorder->Pid(), SIGINT, 20000) +
                                "]}");
  engine->Stop(SIGKILL, 0s);
  plain->Stop(SIGKILL, 0s);
  EXPECT_EQ(ReadFile(path), boot + Entry("command", "session", command->Pid(), SIGTERM, 3000) +
                                "," + Entry("recorder", "process", recorder->Pid(), SIGINT, 20000) +
                                "]}");

  // Once the ledger is no longer used, the file is left as it is.
  use.reset();
  EXPECT_EQ(Ledger::Current(), nullptr);
  std::string left = ReadFile(path);
  command->Stop(SIGKILL, 0s);
  EXPECT_EQ(ReadFile(path), left);
  // The next run finds them.
  auto next = Ledger::Open(path);
  ASSERT_EQ(next->Leftovers().size(), 2u);
  EXPECT_EQ(next->Leftovers()[0].scope, Scope::kSession);
  EXPECT_EQ(next->Leftovers()[0].grace, 3s);
  EXPECT_EQ(next->Leftovers()[1].kind, "recorder");
}

// Files that are not this boot's, or not a ledger, leave nothing to sweep; so do entries that
// could not be a child of ours.
TEST(LedgerTest, ReadsOnlyWhatCouldBeOurs) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/children.json";
  const std::string boot = R"({"boot":")" + BootID() + R"(","children":[)";
  for (
      const std::string& text : std::vector<std::string>{
          R"({"boot":"another boot","children":[{"kind":"engine","scope":"group","id":4000,"start":5,"signal":2,"grace_ms":0}]})",
          std::string("not json"),
          boot + R"({"kind":"engine","scope":"group","id":1,"start":5,"signal":2,"grace_ms":0},)" +
              R"({"kind":"engine","scope":"family","id":4000,"start":5,"signal":2,"grace_ms":0},)" +
              R"({"kind":"engine","scope":"group","id":4000,"start":0,"signal":2,"grace_ms":0},)" +
              R"({"kind":"engine","scope":"group","id":4000,"start":5,"signal":0,"grace_ms":0}]})",
      }) {
    WriteFile(path, text);
    EXPECT_TRUE(Ledger::Open(path)->Leftovers().empty()) << text;
  }
}

// What a run that died left: a session whose leader lives on with a member in a group of its
// own; a session whose leader has gone but whose member runs on; a group whose processes ignore
// the first signal; a lone process. The next run ends what it can prove its own, and leaves
// alone, with a line, the member of the session whose leader has gone (its id may have gone to
// anyone) and a process that took over a recorded id.
TEST(LedgerTest, TheNextRunEndsWhatWasLeft) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/children.json";
  std::unique_ptr<Child> leader, gone, group, lone, unrelated;
  pid_t member = 0, orphan = 0, groupMember = 0;
  {
    // Moments are taken only when the children are entered (and at the one below).
    uint64_t moment = 0;
    auto ledger = Ledger::Open(
        path, {.refresh = 1h, .start_now = [&] { return moment ? moment : StartClockNow(); }});
    Ledger::Use use(ledger);
    Spec s = ChildSpec({"grandchild", "own-group", "600000", "sleep-forever"});
    s.group = Group::kOwnSession;
    s.leftover = Leftover{"command", SIGTERM, 3s};
    leader = StartOrDie(s);
    member = std::stoi(testing::ReadUntil(*leader, "\n"));

    s = ChildSpec({"grandchild", "own-group", "600000", "exit", "0"});
    s.group = Group::kOwnSession;
    s.leftover = Leftover{"command", SIGTERM, 3s};
    gone = StartOrDie(s);
    orphan = std::stoi(testing::ReadUntil(*gone, "\n"));

    s = ChildSpec({"ignore-term", "grandchild", "group", "600000", "sleep-forever"});
    s.group = Group::kOwnGroup;
    s.leftover = Leftover{"engine", SIGTERM, 200ms};
    group = StartOrDie(s);
    groupMember = std::stoi(testing::ReadUntil(*group, "\n"));

    s = ChildSpec({"sleep-forever"});
    s.leftover = Leftover{"recorder", SIGINT, 20s};
    lone = StartOrDie(s);

    // A group recorded for a child that has gone, whose id the system then gave to a process
    // that has nothing to do with us (it started after the recorded child, as its members).
    s = ChildSpec({"sleep-forever"});
    s.group = Group::kOwnGroup;
    unrelated = StartOrDie(s);
    moment = StartOf(unrelated->Pid()) - 1;  // the recorded child was alive then
    ASSERT_TRUE(ledger->Add(LedgerEntry{.kind = "engine",
                                        .scope = Scope::kGroup,
                                        .id = unrelated->Pid(),
                                        .start = StartOf(unrelated->Pid()) - 1,
                                        .signal = SIGTERM}));
  }  // the run dies: nothing more is written
  ASSERT_TRUE(gone->Wait().Success());
  ASSERT_FALSE(testing::Gone(orphan));

  auto next = Ledger::Open(path);
  EXPECT_EQ(next->Leftovers().size(), 5u);
  std::vector<std::string> logged;
  ASSERT_TRUE(next->SweepLeftovers(
      {}, {.poll = 5ms, .log = [&](const std::string& line) { logged.push_back(line); }}));
  EXPECT_TRUE(testing::Gone(leader->Pid()));
  EXPECT_TRUE(testing::Gone(member));
  EXPECT_FALSE(testing::Gone(orphan));
  EXPECT_TRUE(testing::Gone(group->Pid()));
  EXPECT_TRUE(testing::Gone(groupMember));
  EXPECT_TRUE(testing::Gone(lone->Pid()));
  EXPECT_FALSE(testing::Gone(unrelated->Pid()));
  EXPECT_EQ(leader->Wait().Text(), "signal: terminated");
  EXPECT_EQ(group->Wait().Text(), "signal: killed");
  EXPECT_EQ(lone->Wait().Text(), "signal: interrupt");
  EXPECT_THAT(logged,
              ::testing::UnorderedElementsAre(
                  "지난 실행이 남긴 recorder 끝냄 (프로세스 " + std::to_string(lone->Pid()) +
                      ", 프로세스 1개)",
                  "지난 실행이 남긴 command 끝냄 (세션 " + std::to_string(leader->Pid()) +
                      ", 프로세스 2개)",
                  "지난 실행이 남긴 command 그대로 둠 (세션 " + std::to_string(gone->Pid()) +
                      ", 프로세스 1개): 처음 프로세스가 이미 끝나 우리 것인지 알 수 없음",
                  "지난 실행이 남긴 engine 그대로 둠 (그룹 " + std::to_string(unrelated->Pid()) +
                      ", 프로세스 1개): 번호가 다른 프로세스에 넘어감",
                  "지난 실행이 남긴 engine 끝냄 (그룹 " + std::to_string(group->Pid()) +
                      ", 프로세스 2개, 강제 종료)"));
  // Swept: the file no longer holds them.
  EXPECT_EQ(ReadFile(path), R"({"boot":")" + BootID() + R"(","children":[]})");
  EXPECT_TRUE(Ledger::Open(path)->Leftovers().empty());
  ::kill(orphan, SIGKILL);
}

// A file that is there but is no ledger (cut short, binary) is said, with its name: what the
// killed run left then runs on. A missing file, or one of another boot, is nothing to say.
TEST(LedgerTest, ADamagedFileIsLogged) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/children.json";
  const std::string whole = R"({"boot":")" + BootID() +
                            R"(","children":[{"kind":"command","scope":"session","id":4000,)" +
                            R"("start":5,"signal":15,"grace_ms":3000}]})";
  struct damage {
    std::string name;
    std::optional<std::string> text;  // none: no file
    bool logged;
  };
  for (const damage& d : std::vector<damage>{
           {"cut short", whole.substr(0, whole.size() / 2), true},
           {"binary", std::string("\x00\xff\x13\x37PK\x03\x04", 8), true},
           {"empty", "", true},
           {"missing", std::nullopt, false},
           {"another boot", R"({"boot":"another","children":[]})", false},
       }) {
    SCOPED_TRACE(d.name);
    std::remove(path.c_str());
    if (d.text) WriteFile(path, *d.text);
    std::vector<std::string> logged;
    auto l = Ledger::Open(path, {.log = [&](const std::string& line) { logged.push_back(line); }});
    EXPECT_TRUE(l->Leftovers().empty());
    if (d.logged) {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_THAT(logged[0], ::testing::StartsWith("자식 프로세스 목록을 못 읽음: "));
      EXPECT_THAT(logged[0], ::testing::HasSubstr(path));
    } else {
      EXPECT_THAT(logged, ::testing::IsEmpty());
    }
  }
}

// A grace read from the file is held to a minute before it becomes a duration: a huge one would
// overflow the conversion and read as none at all.
TEST(LedgerTest, AHugeGraceIsHeldToAMinute) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/children.json";
  WriteFile(path, R"({"boot":")" + BootID() +
                      R"(","children":[{"kind":"command","scope":"session","id":4000,"start":5,)" +
                      R"("signal":15,"grace_ms":18446744073709},)" +
                      R"({"kind":"command","scope":"session","id":4001,"start":5,)" +
                      R"("signal":15,"grace_ms":9223372036854775807}]})");
  auto leftovers = Ledger::Open(path)->Leftovers();
  ASSERT_EQ(leftovers.size(), 2u);
  EXPECT_EQ(leftovers[0].grace, 60s);
  EXPECT_EQ(leftovers[1].grace, 60s);
}

// A failed write is said once, not at every child, and the entry it was for is refused (its child
// must not run); the next change writes the file again, and a failure after a success is said
// again.
TEST(LedgerTest, AFailedWriteIsLoggedOnceAndTriedAgain) {
  testing::TempDir dir;
  const std::string folder = dir.Path() + "/app";
  const std::string path = folder + "/children.json";
  std::vector<std::string> logged;
  auto l = Ledger::Open(path, {.log = [&](const std::string& line) { logged.push_back(line); }});
  auto entry = [](pid_t id) {
    return LedgerEntry{.kind = "command", .scope = Scope::kSession, .id = id, .start = 5};
  };
  EXPECT_FALSE(l->Add(entry(4000)));  // the folder is missing
  EXPECT_FALSE(l->Add(entry(4001)));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], ::testing::StartsWith("자식 프로세스 목록을 못 씀: "));
  EXPECT_THAT(logged[0], ::testing::HasSubstr(path));

  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  EXPECT_TRUE(l->Add(entry(4001)));
  EXPECT_EQ(logged.size(), 1u);
  ASSERT_EQ(Ledger::Open(path)->Leftovers().size(), 1u);
  EXPECT_EQ(Ledger::Open(path)->Leftovers()[0].id, 4001);

  ASSERT_EQ(std::remove(path.c_str()), 0);
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
  EXPECT_FALSE(l->Add(entry(4002)));
  EXPECT_EQ(logged.size(), 2u);
}

// A child entered in the ledger waits for its entry before its program runs; one whose program
// cannot run fails as any other start does, and leaves no entry behind.
TEST(LedgerTest, AChildThatCannotStartLeavesNoEntry) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/children.json";
  Ledger::Use use(Ledger::Open(path));
  for (const std::string& program : {std::string("/nonexistent/program"), dir.Path()}) {
    Spec s = testing::PathSpec(program);
    s.group = Group::kOwnSession;
    s.leftover = Leftover{"command", SIGTERM, 3s};
    auto held = Child::Start(s);
    s.leftover.reset();
    auto spawned = Child::Start(s);
    ASSERT_FALSE(held);
    ASSERT_FALSE(spawned);
    EXPECT_EQ(held.error().Text(), spawned.error().Text());
  }
  EXPECT_EQ(ReadFile(path), R"({"boot":")" + BootID() + R"(","children":[]})");
}

// A child the ledger keeps never runs its program unless its entry is in the file: when the file
// cannot be written the start fails, saying why, and is logged once.
TEST(LedgerTest, AChildWhoseEntryCannotBeWrittenNeverRuns) {
  testing::TempDir dir;
  const std::string ran = dir.Path() + "/ran";
  std::vector<std::string> logged;
  Ledger::Use use(Ledger::Open(dir.Path() + "/missing/children.json",
                               {.log = [&](const std::string& l) { logged.push_back(l); }}));
  // Started without a leftover, the program runs as ever (and its first step is seen).
  ASSERT_TRUE(StartOrDie(ChildSpec({"touch", ran, "exit", "0"}))->Wait().Success());
  ASSERT_EQ(std::remove(ran.c_str()), 0);
  for (Group g : {Group::kOwnSession, Group::kOwnGroup, Group::kInherit}) {
    Spec s = ChildSpec({"touch", ran, "sleep-forever"});
    s.group = g;
    s.leftover = Leftover{"command", SIGTERM, 3s};
    auto c = Child::Start(s);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(kNotRecorded));
    EXPECT_THAT(c.error().Text(),
                ::testing::StartsWith("fork/exec " + testing::kChildPath +
                                      ": the list of children cannot be written: "));
  }
  // The held children were reaped before the starts answered: none ran its first step.
  EXPECT_NE(::access(ran.c_str(), F_OK), 0);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], ::testing::StartsWith("자식 프로세스 목록을 못 씀: "));
}

// While a group or session entry is open its moment is taken again, as long as its id still names
// the child (a zombie not yet reaped does): a reaped child's id may be anyone's by then. A lone
// process and what an earlier run left keep theirs.
TEST(LedgerTest, RefreshTakesTheMomentOfChildrenNotYetReaped) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/children.json";
  auto boot = BootID();
  WriteFile(path, R"({"boot":")" + boot +
                      R"(","children":[{"kind":"command","scope":"session","id":3000,)" +
                      R"("start":5,"signal":15,"grace_ms":3000,"seen":6}]})");
  uint64_t clock = 100;
  std::map<pid_t, ProcessInfo> listed = {
      {4000, ProcessInfo{.pid = 4000, .start = 10}},
      {4001, ProcessInfo{.pid = 4001, .start = 99}},  // reaped: its id went to another
      {4002, ProcessInfo{.pid = 4002, .start = 12, .zombie = true}},
      {4003, ProcessInfo{.pid = 4003, .start = 13}}};
  auto l = Ledger::Open(path, {.start_now = [&] { return clock; },
                               .process = [&](pid_t pid) -> std::optional<ProcessInfo> {
                                 auto it = listed.find(pid);
                                 if (it == listed.end()) return std::nullopt;
                                 return it->second;
                               }});
  auto entry = [](Scope scope, pid_t id, uint64_t start) {
    return LedgerEntry{.kind = "command", .scope = scope, .id = id, .start = start};
  };
  ASSERT_TRUE(l->Add(entry(Scope::kSession, 4000, 10)));
  ASSERT_TRUE(l->Add(entry(Scope::kGroup, 4001, 11)));
  ASSERT_TRUE(l->Add(entry(Scope::kGroup, 4002, 12)));
  ASSERT_TRUE(l->Add(entry(Scope::kProcess, 4003, 13)));
  ASSERT_TRUE(l->Add(entry(Scope::kSession, 4004, 14)));  // gone
  clock = 200;
  l->Refresh();
  std::map<pid_t, uint64_t> seen;
  for (const LedgerEntry& e :
       Ledger::Open(path, {.start_now = [] { return uint64_t{1000}; }})->Leftovers()) {
    seen[e.id] = e.seen;
  }
  EXPECT_THAT(seen, ::testing::ElementsAre(std::pair{3000, 6}, std::pair{4000, 200},
                                           std::pair{4001, 100}, std::pair{4002, 200},
                                           std::pair{4003, 100}, std::pair{4004, 100}));
}

// Moments the file holds are believed only when they could be readings of this boot's clock taken
// after the child started.
TEST(LedgerTest, ReadsOnlyMomentsThatCouldBeTrue) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/children.json";
  auto row = [](pid_t id, uint64_t seen) {
    return R"({"kind":"command","scope":"session","id":)" + std::to_string(id) +
           R"(,"start":50,"signal":15,"grace_ms":3000,"seen":)" + std::to_string(seen) + "}";
  };
  WriteFile(path, R"({"boot":")" + BootID() + R"(","children":[)" + row(4000, 60) + "," +
                      row(4001, 40) + "," + row(4002, 5000) + "," + row(4003, 50) + "]}");
  std::vector<uint64_t> seen;
  for (const LedgerEntry& e :
       Ledger::Open(path, {.start_now = [] { return uint64_t{1000}; }})->Leftovers()) {
    seen.push_back(e.seen);
  }
  EXPECT_THAT(seen, ::testing::ElementsAre(60, 0, 0, 50));
}

}  // namespace
}  // namespace pelmora::proc
