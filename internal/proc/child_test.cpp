#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/proc/proc.h"
#include "internal/proc/spawn.h"
#include "internal/proc/test_child.h"

namespace pelmora::proc {
namespace {

using namespace std::chrono_literals;
using testing::ChildSpec;
using testing::ReadAllStdout;
using testing::StartOrDie;

std::set<int> OpenFds() {
  std::set<int> fds;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
  }
  fds.erase(dirfd(d));
  closedir(d);
  return fds;
}

TEST(ChildTest, ReportsExitCodesAndSignals) {
  struct Case {
    std::vector<std::string> steps;
    bool exited;
    int code;
    int signal;
  } cases[] = {
      {{"exit", "0"}, true, 0, 0},           {{"exit", "3"}, true, 3, 0},
      {{"exit", "255"}, true, 255, 0},       {{"raise", "15"}, false, -1, SIGTERM},
      {{"raise", "10"}, false, -1, SIGUSR1}, {{"raise", "9"}, false, -1, SIGKILL},
  };
  for (const auto& c : cases) {
    auto child = StartOrDie(ChildSpec(c.steps));
    ExitStatus st = child->Wait();
    EXPECT_EQ(st.exited, c.exited) << c.steps[0] << " " << c.steps[1];
    EXPECT_EQ(st.code, c.code) << c.steps[0] << " " << c.steps[1];
    EXPECT_EQ(st.signal, c.signal) << c.steps[0] << " " << c.steps[1];
    EXPECT_FALSE(st.core_dumped);
    // Reaped once; asking again answers the same.
    EXPECT_TRUE(child->Exited());
    EXPECT_EQ(child->Wait().Text(), st.Text());
  }
}

TEST(ChildTest, PassesArgumentsExactly) {
  std::vector<std::string> data = {"",      "with space", "line\nbreak", "ünïcödé 한국어",
                                   "$HOME", "*",          "'\"\\",       "--flag=x"};
  Spec spec = ChildSpec({"print-args"});
  spec.args.insert(spec.args.end(), data.begin(), data.end());

  auto child = StartOrDie(spec);
  auto r = ReadAllStdout(*child);
  EXPECT_EQ(r.end, ReadEnd::kEof);
  std::vector<std::string> want = {testing::kChildPath, "print-args"};
  want.insert(want.end(), data.begin(), data.end());
  EXPECT_EQ(testing::SplitNul(r.text), want);
  EXPECT_TRUE(child->Wait().Success());

  spec.argv0 = "custom-name";
  child = StartOrDie(spec);
  want[0] = "custom-name";
  EXPECT_EQ(testing::SplitNul(ReadAllStdout(*child).text), want);
}

TEST(ChildTest, EnvironmentIsExact) {
  struct Case {
    std::vector<std::string> env;
  } cases[] = {
      {{"A=1", "B=two words", "EMPTY=", "NOEQUALS", "A=again", "PATH=/nowhere"}},
      {{}},
  };
  for (const auto& c : cases) {
    Spec spec = ChildSpec({"print-env"});
    spec.env = c.env;
    auto child = StartOrDie(spec);
    EXPECT_EQ(testing::SplitNul(ReadAllStdout(*child).text), c.env);
  }

  // Unset: ours.
  std::vector<std::string> ours;
  for (char** e = environ; *e; ++e) ours.emplace_back(*e);
  auto child = StartOrDie(ChildSpec({"print-env"}));
  EXPECT_EQ(testing::SplitNul(ReadAllStdout(*child).text), ours);
}

TEST(ChildTest, RunsInTheWorkingFolder) {
  testing::TempDir dir;
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.Path().c_str(), real), nullptr);
  Spec spec = ChildSpec({"print-cwd"});
  spec.dir = dir.Path();
  auto child = StartOrDie(spec);
  EXPECT_EQ(ReadAllStdout(*child).text, std::string(real) + "\n");

  char ours[PATH_MAX];
  ASSERT_NE(getcwd(ours, sizeof ours), nullptr);
  child = StartOrDie(ChildSpec({"print-cwd"}));
  EXPECT_EQ(ReadAllStdout(*child).text, std::string(ours) + "\n");
}

TEST(ChildTest, GroupAndSession) {
  const pid_t our_group = getpgrp();
  const pid_t our_session = getsid(0);
  for (Group g : {Group::kInherit, Group::kOwnGroup, Group::kOwnSession}) {
    Spec spec = ChildSpec({"print-ids"});
    spec.group = g;
    auto child = StartOrDie(spec);
    long pid = 0, pgid = 0, sid = 0;
    ASSERT_EQ(sscanf(ReadAllStdout(*child).text.c_str(), "%ld %ld %ld", &pid, &pgid, &sid), 3);
    EXPECT_EQ(pid, child->Pid());
    switch (g) {
      case Group::kInherit:
        EXPECT_EQ(pgid, our_group);
        EXPECT_EQ(sid, our_session);
        break;
      case Group::kOwnGroup:
        EXPECT_EQ(pgid, pid);
        EXPECT_EQ(sid, our_session);
        break;
      case Group::kOwnSession:
        EXPECT_EQ(pgid, pid);
        EXPECT_EQ(sid, pid);
        break;
    }
  }
}

// The app blocks SIGINT/SIGTERM and ignores SIGPIPE; none of it may reach a child.
TEST(ChildTest, ChildStartsWithCleanSignalState) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGCHLD}) sigaddset(&block, sig);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ign {
  }, old_pipe{}, old_hup{}, old_usr2{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGHUP, &ign, &old_hup);
  sigaction(SIGUSR2, &ign, &old_usr2);

  for (Group g : {Group::kInherit, Group::kOwnSession}) {
    Spec spec = ChildSpec({"print-signals"});
    spec.group = g;
    auto child = StartOrDie(spec);
    EXPECT_EQ(ReadAllStdout(*child).text, "mask:\nnondefault:\n");
    EXPECT_TRUE(child->Wait().Success());
  }

  sigaction(SIGUSR2, &old_usr2, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(ChildTest, ChildHoldsOnlyItsStandardDescriptors) {
  // A descriptor somebody else opened without close-on-exec does not reach the child either.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  struct Case {
    Input in;
    enum Output err;
  } cases[] = {{Input::kNull, Output::kCapture},
               {Input::kText, Output::kMerge},
               {Input::kPipe, Output::kNull}};
  for (const auto& c : cases) {
    Spec spec = ChildSpec({"print-fds"});
    spec.input = c.in;
    spec.input_text = "text";
    spec.err = c.err;
    auto child = StartOrDie(spec);
    EXPECT_EQ(ReadAllStdout(*child).text, "0 1 2\n");
  }
  close(leaky);
}

TEST(ChildTest, DescriptorsOfTheLayerAreCloseOnExec) {
  auto before = OpenFds();
  Spec spec = ChildSpec({"sleep-forever"});
  spec.input = Input::kPipe;
  auto child = StartOrDie(spec);
  std::thread reader([&] { child->ReadStdout({}, [](std::string_view) {}); });
  auto after = OpenFds();
  int fresh = 0;
  for (int fd : after) {
    if (before.count(fd)) continue;
    ++fresh;
    int flags = fcntl(fd, F_GETFD);
    // The reader's own eventfd may already be closed again.
    if (flags < 0) continue;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(fresh, 4);  // pidfd, input, its wake, output, error
  child->StopReading();
  reader.join();
}

TEST(ChildTest, StartFailuresAreClear) {
  testing::TempDir dir;
  std::string plain = dir.Path() + "/plain";
  { std::ofstream(plain) << "not a program"; }
  chmod(plain.c_str(), 0644);

  auto with = [](std::string path, auto&& edit) {
    Spec s;
    s.path = std::move(path);
    edit(s);
    return s;
  };
  auto nothing = [](Spec&) {};
  const std::string child = testing::kChildPath;
  struct Case {
    Spec spec;
    std::string error;
  } cases[] = {
      {with("/nonexistent/proc-test", nothing),
       "fork/exec /nonexistent/proc-test: no such file or directory"},
      {with("proc_test_child", nothing), "fork/exec proc_test_child: not an absolute path"},
      {with("", nothing), "fork/exec : not an absolute path"},
      {with(plain, nothing), "fork/exec " + plain + ": permission denied"},
      {with(dir.Path(), nothing), "fork/exec " + dir.Path() + ": permission denied"},
      {with(child, [](Spec& s) { s.args = {std::string("a\0b", 3)}; }),
       "fork/exec " + child + ": invalid argument"},
      {with(child, [](Spec& s) { s.env = std::vector<std::string>{std::string("A=\0", 3)}; }),
       "fork/exec " + child + ": invalid argument"},
      {with(child, [](Spec& s) { s.dir = "/nonexistent-dir"; }),
       "chdir /nonexistent-dir: no such file or directory"},
      {with(child, [&](Spec& s) { s.dir = plain; }), "chdir " + plain + ": not a directory"},
      {with(child, [](Spec& s) { s.out = Output::kMerge; }),
       "fork/exec " + child + ": standard output cannot be merged into itself"},
  };
  auto fds_before = OpenFds();
  for (const auto& c : cases) {
    auto child = Child::Start(c.spec);
    ASSERT_FALSE(child) << c.spec.path;
    EXPECT_EQ(child.error().Text(), c.error);
  }
  // Nothing made for a start that failed stays open.
  EXPECT_EQ(OpenFds(), fds_before);
}

TEST(ChildTest, InputText) {
  for (size_t size : {size_t{0}, size_t{11}, size_t{3} << 20}) {
    Spec spec = ChildSpec({"echo"});
    spec.input = Input::kText;
    spec.input_text = testing::OutPattern(size);
    auto child = StartOrDie(spec);
    auto r = ReadAllStdout(*child);
    EXPECT_EQ(r.end, ReadEnd::kEof);
    EXPECT_EQ(r.text.size(), size);
    EXPECT_TRUE(r.text == spec.input_text);
    EXPECT_TRUE(child->Wait().Success());
  }
}

TEST(ChildTest, InputPipe) {
  Spec spec = ChildSpec({"echo"});
  spec.input = Input::kPipe;
  auto child = StartOrDie(spec);
  const std::string big = testing::ErrPattern(2 << 20);
  std::thread writer([&] {
    EXPECT_TRUE(child->WriteInput("first\n"));
    EXPECT_TRUE(child->WriteInput(big));
    EXPECT_TRUE(child->WriteInput(""));
    child->CloseInput();
    EXPECT_EQ(base::ErrorText(child->WriteInput("late")), "write stdin: standard input is closed");
  });
  auto r = ReadAllStdout(*child);
  writer.join();
  EXPECT_EQ(r.end, ReadEnd::kEof);
  EXPECT_TRUE(r.text == "first\n" + big);
  EXPECT_TRUE(child->Wait().Success());

  auto no_pipe = StartOrDie(ChildSpec({"exit", "0"}));
  EXPECT_EQ(base::ErrorText(no_pipe->WriteInput("x")), "write stdin: standard input is not a pipe");
}

TEST(ChildTest, CloseInputWakesABlockedWriter) {
  Spec spec = ChildSpec({"sleep-forever"});  // never reads
  spec.input = Input::kPipe;
  auto child = StartOrDie(spec);
  std::thread writer([&] {
    EXPECT_EQ(base::ErrorText(child->WriteInput(std::string(4 << 20, 'x'))),
              "write stdin: standard input is closed");
  });
  std::this_thread::sleep_for(50ms);  // most likely blocked by now; the answer is the same
  child->CloseInput();
  writer.join();
}

TEST(ChildTest, StopWithGraceThenKill) {
  // Obeys the stop signal.
  auto child = StartOrDie(ChildSpec({"sleep-forever"}));
  EXPECT_EQ(child->Stop(SIGTERM, 30s).Text(), "signal: terminated");

  // Ignores it: killed after the grace.
  Spec spec = ChildSpec({"ignore-term", "say", "ready", "sleep-forever"});
  spec.group = Group::kOwnGroup;
  child = StartOrDie(spec);
  testing::ReadUntil(*child, "ready\n");
  EXPECT_EQ(child->Stop(SIGTERM, 200ms).Text(), "signal: killed");

  // Already ended: only reaped.
  child = StartOrDie(ChildSpec({"exit", "7"}));
  ASSERT_TRUE(testing::WaitGone(child->Pid()));  // a zombie by now
  EXPECT_EQ(child->Stop(SIGTERM, 0s).Text(), "exit status 7");
}

TEST(ChildTest, DestroyingKillsTheChildAndItsGroup) {
  for (Group g : {Group::kInherit, Group::kOwnGroup, Group::kOwnSession}) {
    Spec spec = ChildSpec({"ignore-term", "grandchild", "group", "600000", "sleep-forever"});
    spec.group = g;
    auto child = StartOrDie(spec);
    pid_t grandchild = std::stoi(testing::ReadUntil(*child, "\n"));
    pid_t pid = child->Pid();
    child.reset();
    EXPECT_TRUE(testing::Gone(pid));
    if (g == Group::kInherit) {
      // Only the child itself: the grandchild shares our own group.
      EXPECT_FALSE(testing::Gone(grandchild));
      kill(grandchild, SIGKILL);
    } else {
      EXPECT_TRUE(testing::WaitGone(grandchild));
    }
  }
}

TEST(ChildTest, KillGroupOnExit) {
  Spec spec = ChildSpec({"say", "hi", "grandchild", "group", "600000"});
  spec.group = Group::kOwnSession;
  spec.kill_group_on_exit = true;
  spec.drain = 600s;  // reading ends because the grandchild dies, not by the drain period
  auto child = StartOrDie(spec);
  auto r = ReadAllStdout(*child);
  EXPECT_EQ(r.end, ReadEnd::kEof);
  pid_t grandchild = std::stoi(r.text.substr(3));
  EXPECT_TRUE(testing::WaitGone(grandchild));
  EXPECT_TRUE(child->Wait().Success());

  // Wait alone does it too.
  child = StartOrDie(spec);
  EXPECT_TRUE(child->Wait().Success());
  r = ReadAllStdout(*child);
  EXPECT_EQ(r.end, ReadEnd::kEof);
  EXPECT_TRUE(testing::WaitGone(std::stoi(r.text.substr(3))));
}

TEST(ChildTest, Alive) {
  EXPECT_TRUE(Alive(getpid()));
  EXPECT_TRUE(Alive(1));  // alive whether or not we may signal it
  EXPECT_FALSE(Alive(0));
  EXPECT_FALSE(Alive(-1));
  EXPECT_FALSE(Alive(-getpid()));

  auto child = StartOrDie(ChildSpec({"sleep-forever"}));
  EXPECT_TRUE(Alive(child->Pid()));
  pid_t pid = child->Pid();
  child->Stop(SIGKILL, 0s);
  EXPECT_FALSE(Alive(pid));
}

// The waiting paths, with a pidfd and without one (kernels before 5.3).
class WaitPathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { internal::DisablePidfdForTesting(GetParam()); }
  void TearDown() override { internal::DisablePidfdForTesting(false); }
};

TEST_P(WaitPathTest, WaitForAndSignal) {
  auto child = StartOrDie(ChildSpec({"sleep-forever"}));
  EXPECT_FALSE(child->WaitFor(20ms));
  EXPECT_FALSE(child->Exited());
  child->Signal(SIGINT);
  auto st = child->WaitFor(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Text(), "signal: interrupt");
  EXPECT_TRUE(child->Exited());
  child->Signal(SIGKILL);  // reaped: nothing is sent
  EXPECT_EQ(child->Wait().Text(), "signal: interrupt");
}

TEST_P(WaitPathTest, StopKillsAfterTheGrace) {
  Spec spec = ChildSpec({"ignore-term", "say", "ready", "sleep-forever"});
  auto child = StartOrDie(spec);
  testing::ReadUntil(*child, "ready\n");
  EXPECT_EQ(child->Stop(SIGTERM, 100ms).Text(), "signal: killed");
}

TEST_P(WaitPathTest, ReaderGivesUpOnAPipeHeldOpen) {
  Spec spec = ChildSpec({"say", "hi", "grandchild", "session", "600000"});
  spec.drain = 100ms;
  auto child = StartOrDie(spec);
  auto r = ReadAllStdout(*child);
  EXPECT_EQ(r.end, ReadEnd::kHeldOpen);
  ASSERT_EQ(r.text.substr(0, 3), "hi\n");
  kill(std::stoi(r.text.substr(3)), SIGKILL);
  EXPECT_TRUE(child->Wait().Success());
}

TEST_P(WaitPathTest, WaitWithAContext) {
  // The context ends first: the child is left running, unreaped.
  auto child = StartOrDie(ChildSpec({"sleep-forever"}));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  EXPECT_FALSE(child->Wait(ctx));
  EXPECT_FALSE(child->Exited());
  child->Signal(SIGTERM);
  auto st = child->Wait(base::Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Text(), "signal: terminated");

  // The child ends first: reaped, and what it left in its group is killed before that, while
  // its output pipe stays unread and open for a reader.
  Spec spec = ChildSpec({"say", "hi", "grandchild", "group", "600000", "exit", "3"});
  spec.group = Group::kOwnGroup;
  spec.kill_group_on_exit = true;
  child = StartOrDie(spec);
  auto [live, stop] = base::WithCancel(base::Context::Background());
  st = child->Wait(live);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Text(), "exit status 3");
  auto r = ReadAllStdout(*child);
  EXPECT_EQ(r.end, ReadEnd::kEof);
  ASSERT_EQ(r.text.substr(0, 3), "hi\n");
  EXPECT_TRUE(testing::WaitGone(std::stoi(r.text.substr(3))));
  stop();
}

TEST_P(WaitPathTest, WriteToAnEndedChildFails) {
  // Whatever our disposition of SIGPIPE, writing into a gone reader only fails.
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  Spec spec = ChildSpec({"exit", "0"});
  spec.input = Input::kPipe;
  auto child = StartOrDie(spec);
  child->Wait();
  auto st = child->WriteInput(std::string(1 << 20, 'x'));
  EXPECT_FALSE(st);
  EXPECT_EQ(base::ErrorText(st), "write stdin: broken pipe");
  sigaction(SIGPIPE, &old, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Pidfd, WaitPathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polling" : "Pidfd"; });

}  // namespace
}  // namespace pelmora::proc
