// Terminal commands end to end: the built `pelmora-app run` with HOME in a temporary folder and
// computer control allowed, the development service sending `terminal_call`, and the real zsh
// under the test system root as the person's shell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/pelmora-app/app_e2e_fixture_test.h"
#include "internal/base/json.h"
#include "internal/desktop/consent.h"
#include "internal/proc/proc.h"
#include "internal/proc/processes.h"
#include "internal/terminal/history.h"
#include "internal/testkit/files.h"
#include "internal/testkit/wait.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "tok-terminal";

// A member of an answer's data, as JSON text.
std::string member(const std::string& answer, std::string_view name) {
  auto doc = base::json::Document::Parse(answer);
  if (!doc) return "<bad>";
  auto data = doc->Root().Member("data");
  if (!data) return "<no data>";
  auto m = data->Member(name);
  return m ? m->Text() : "<absent>";
}

std::string text(const std::string& jsonText) {
  return base::json::Decode<std::string>(jsonText).value_or("<not text>");
}

class TerminalE2ETest : public AppE2ETest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(serve(kToken));
    allowComputerControl();
  }

  // The app with no SHELL (the shell is /bin/zsh of the system tools), ready once it has said
  // its state.
  void start() {
    ASSERT_NO_FATAL_FAILURE(startApp());
    ASSERT_FALSE(service_->WaitForFrames("desktop_state", 1).empty());
  }

  int runCommand(std::vector<std::string> args) {
    proc::Spec spec;
    spec.path = PELMORA_APP_PATH;
    spec.args = std::move(args);
    spec.env = env();
    auto r = proc::Run(spec, {.timeout = 60s});
    EXPECT_TRUE(r) << base::ErrorText(r);
    return r ? r->status.code : -1;
  }

  // The answer to one call, without `t` and `id`.
  std::string call(const std::string& id, const std::string& args) {
    auto st = service_->SendTerminalCall(id, args);
    EXPECT_TRUE(st) << base::ErrorText(st);
    auto frame = service_->WaitForTerminalResult(id, 60s);
    if (!frame) return "(no answer)";
    std::string prefix = R"({"t":"terminal_result","id":")" + id + R"(",)";
    EXPECT_TRUE(frame->data.starts_with(prefix)) << frame->data;
    return "{" + frame->data.substr(prefix.size());
  }

  std::vector<terminal::HistoryEntry> history() {
    return terminal::ReadHistory(dir_, 50).value_or(std::vector<terminal::HistoryEntry>{});
  }

  // Ends the running application with `end` while a foreground command and a background job
  // run, each with a sleep that job control put into a group of its own: all of them end, the
  // job's stop is written with the reason `quit` and the cancelled command writes its own `run`
  // entry.
  void endWhileRunningImpl(const std::function<void()>& end) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Its shell's id, then its sleep's.
    const std::string jobControl = "bash -c 'set -m; sleep 60 & echo $!; wait'";
    std::string bg = call(
        "b", R"({"action":"run","background":true,"command":"echo $$; )" + jobControl + R"("})");
    std::string job = text(member(bg, "job"));
    ASSERT_FALSE(job.empty()) << bg;
    std::string pidFile = home_.Sub("fg.pid");
    ASSERT_TRUE(service_->SendTerminalCall("f", R"({"action":"run","command":"echo $$ > )" +
                                                    pidFile + "; " + jobControl + " >> " + pidFile +
                                                    R"("})"));
    std::string bgLog = dir_ + "/terminal/" + job + ".log";
    using testkit::PidsWrittenTo;
    ASSERT_TRUE(testkit::Eventually(
        [&] { return PidsWrittenTo(pidFile).size() == 2 && PidsWrittenTo(bgLog).size() == 2; },
        30s));
    std::vector<pid_t> all = PidsWrittenTo(pidFile);
    for (pid_t p : PidsWrittenTo(bgLog)) all.push_back(p);

    end();
    ASSERT_TRUE(app_->WaitFor(60s));
    EXPECT_TRUE(testkit::Eventually(
        [&] { return std::ranges::all_of(all, [](pid_t p) { return testkit::Gone(p); }); }, 10s));

    auto h = history();
    ASSERT_EQ(h.size(), 3u);
    bool stopQuit = false, fgRun = false;
    for (const auto& e : h) {
      if (e.action == "stop" && e.by == "quit" && e.source.empty() && e.exit) stopQuit = true;
      if (e.action == "run" && e.by.empty() && !e.timed_out) fgRun = true;
    }
    EXPECT_TRUE(stopQuit);
    EXPECT_TRUE(fgRun);
  }
};

TEST_F(TerminalE2ETest, RunsReadsStopsAndHonoursTheGrant) {
  ASSERT_NO_FATAL_FAILURE(start());

  std::string got = call("t1", R"({"action":"run","command":"printf 'hi <there>'"})");
  std::string ms = member(got, "ms");
  EXPECT_TRUE(RE2::FullMatch(ms, "[0-9]+")) << got;
  EXPECT_EQ(got, R"({"ok":true,"data":{"cwd":")" + home_.path() + R"(","exit_code":0,"ms":)" + ms +
                     R"(,"output":"hi \u003cthere\u003e","timed_out":false}})");

  // A background job started, read twice, stopped.
  std::string bg =
      call("t2", R"({"action":"run","background":true,"command":"echo one; sleep 60"})");
  ASSERT_EQ(member(bg, "running"), "true") << bg;
  std::string job = text(member(bg, "job"));
  std::string out;
  int n = 0;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        std::string r =
            call("r" + std::to_string(++n), R"({"action":"read","job":")" + job + R"("})");
        out += text(member(r, "output"));
        return out == "one\n";
      },
      30s));
  std::string again = call("r-again", R"({"action":"read","job":")" + job + R"("})");
  EXPECT_EQ(text(member(again, "output")), "");
  EXPECT_EQ(member(again, "running"), "true");
  std::string stopped = call("s1", R"({"action":"stop","job":")" + job + R"("})");
  EXPECT_EQ(member(stopped, "running"), "false") << stopped;
  EXPECT_EQ(member(stopped, "exit_code"), "-1");

  // The terminal grant switched off: refused before anything runs.
  ASSERT_TRUE(desktop::SaveGrant(dir_, "terminal", false));
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        return call("off" + std::to_string(++n), R"({"action":"run","command":"true"})") ==
               R"({"ok":false,"error":"off","message":"terminal commands are turned off on this computer"})";
      },
      30s));
}

TEST_F(TerminalE2ETest, DenyStopsARunningJob) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string bg =
      call("b1", R"({"action":"run","background":true,"command":"echo $$; sleep 60"})");
  std::string job = text(member(bg, "job"));
  ASSERT_FALSE(job.empty()) << bg;
  // The shell's id, once it is out: a deny before it would leave nothing to look for.
  std::optional<pid_t> pid = testkit::WaitForPid(dir_ + "/terminal/" + job + ".log", 30s);
  ASSERT_TRUE(pid);
  EXPECT_EQ(runCommand({"deny"}), 0);
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        for (const auto& e : history()) {
          if (e.action == "stop" && e.by == "off") return true;
        }
        return false;
      },
      30s));
  std::string r = call("r1", R"({"action":"read","job":")" + job + R"("})");
  EXPECT_EQ(
      r,
      R"({"ok":false,"error":"not_allowed","message":"computer control is not allowed on this computer"})");
  EXPECT_TRUE(testkit::Eventually([&] { return testkit::Gone(*pid); }, 10s));
}

TEST_F(TerminalE2ETest, SigtermEndsEveryCommand) {
  endWhileRunningImpl([this] { app_->Signal(SIGTERM); });
}

TEST_F(TerminalE2ETest, StopCommandEndsEveryCommand) {
  endWhileRunningImpl([this] { EXPECT_EQ(runCommand({"stop"}), 0); });
}

// The processes that have not ended and have `arg` among their arguments.
std::vector<proc::ProcessInfo> processesWith(const std::string& arg) {
  std::vector<proc::ProcessInfo> out;
  for (const auto& p : proc::ListProcesses()) {
    if (p.zombie) continue;
    auto args = testkit::ReadText("/proc/" + std::to_string(p.pid) + "/cmdline");
    if (args && args->find('\0' + arg + '\0') != std::string::npos) out.push_back(p);
  }
  return out;
}

size_t withArgument(const std::string& arg) { return processesWith(arg).size(); }

void killWithArgument(const std::string& arg) {
  for (const auto& p : processesWith(arg)) ::kill(p.pid, SIGKILL);
}

// `run` killed anywhere from 0 to 250 ms after four background jobs and four foreground
// commands were sent, 40 times: each next start ends every command the killed run had started.
TEST_F(TerminalE2ETest, NoCommandOutlivesARunKilledInABurstOfStarts) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::string> leaks;
  for (size_t round = 0; round < 40; ++round) {
    // The sleeps' own argument names the round.
    const std::string arg = std::to_string(7000 + round) + "." + std::to_string(::getpid());
    const size_t conns = service_->Connections();
    for (int i = 0; i < 4; ++i) {
      const std::string n = std::to_string(round) + "-" + std::to_string(i);
      ASSERT_TRUE(service_->SendTerminalCall(
          "b" + n, R"({"action":"run","background":true,"command":"sleep )" + arg + R"("})"));
      ASSERT_TRUE(service_->SendTerminalCall(
          "f" + n, R"({"action":"run","timeout_s":600,"command":"sleep )" + arg + R"("})"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 97 % 251));
    app_->Signal(SIGKILL);
    app_->Wait();
    ASSERT_NO_FATAL_FAILURE(startApp());
    ASSERT_TRUE(service_->WaitForConnections(conns + 1))
        << "round " << round << ": " << testkit::ReadText(dir_ + "/update.log").value_or("");
    ASSERT_EQ(service_->WaitForFrames("desktop_state", round + 2).size(), round + 2);
    if (!testkit::Eventually([&] { return withArgument(arg) == 0; }, 20s)) {
      leaks.push_back(arg + ": " + std::to_string(withArgument(arg)) + " left");
      killWithArgument(arg);
    }
  }
  EXPECT_THAT(leaks, ::testing::IsEmpty());
}

// What a killed run's commands started, when their shells are gone by the next start.
class TerminalLeftoverE2ETest : public TerminalE2ETest {
 protected:
  // A sleep whose own argument names the test, so it can be found and is never anyone else's.
  std::string sleepArg() const { return std::to_string(9000 + ::getpid() % 1000) + ".5"; }

  // Sends `command` (foreground, or as a background job) and waits until its one process with
  // `arg` runs and the app has noted a moment of its session after that process started: from
  // then on a `kill -9` of `run` leaves the next start the proof that it is ours.
  void startCovered(const std::string& id, const std::string& command, const std::string& arg,
                    bool background = false) {
    ASSERT_TRUE(service_->SendTerminalCall(id, R"({"action":"run","timeout_s":600,"background":)" +
                                                   std::string(background ? "true" : "false") +
                                                   R"(,"command":")" + command + R"("})"));
    ASSERT_TRUE(testkit::Eventually([&] {
      auto found = processesWith(arg);
      return found.size() == 1 && ledgerCovers(found[0]);
    })) << log();
  }

  // Kills `run` as a crash would, and waits for its end.
  void killApp() {
    app_->Signal(SIGKILL);
    app_->Wait();
  }

  // A command whose sleep ignores SIGTERM, `run` killed under it, and the next start's sweep
  // past its first signal, which ended the command's shell.
  void sweptOnceLeavingTheSleep() {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string arg = sleepArg();
    ASSERT_NO_FATAL_FAILURE(
        startCovered("f", "(trap '' TERM; exec sleep " + arg + ") & wait", arg));
    const pid_t shell = processesWith(arg).at(0).sid;
    killApp();
    ASSERT_NO_FATAL_FAILURE(startApp());
    ASSERT_TRUE(testkit::Eventually([&] { return testkit::Gone(shell); }, 30s)) << log();
  }

  void TearDown() override {
    TerminalE2ETest::TearDown();
    killWithArgument(sleepArg());
  }
};

// The shells die with the run: their output's reader is gone, and the next `echo` ends them
// (SIGPIPE). What they started, a foreground command's and a background job's, is the killed
// run's all the same: the next start ends it.
TEST_F(TerminalLeftoverE2ETest, WhatACommandStartedIsEndedThoughItsShellDiedWithTheRun) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string arg = sleepArg();
  const std::string chatty = "sleep " + arg + " & while :; do echo tick; sleep 0.05; done";
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "a background job" : "a foreground command");
    const size_t conns = service_->Connections();
    ASSERT_NO_FATAL_FAILURE(startCovered(background ? "b" : "f", chatty, arg, background));
    killApp();
    ASSERT_NO_FATAL_FAILURE(startApp());
    ASSERT_TRUE(service_->WaitForConnections(conns + 1));
    EXPECT_TRUE(testkit::Eventually([&] { return withArgument(arg) == 0; }, 20s)) << log();
    killWithArgument(arg);
  }
}

// A start killed in the middle of its sweep, after its first signal ended the command's shell
// but before the kill that follows the grace, hands on what the killed run left: the start after
// it still ends the child that ignores the first signal.
TEST_F(TerminalLeftoverE2ETest, TwoKillsInARowLeaveNothing) {
  ASSERT_NO_FATAL_FAILURE(sweptOnceLeavingTheSleep());
  const std::string arg = sleepArg();
  killApp();
  ASSERT_EQ(withArgument(arg), 1u);
  ASSERT_NO_FATAL_FAILURE(startApp());
  EXPECT_TRUE(testkit::Eventually([&] { return withArgument(arg) == 0; }, 20s)) << log();
}

// A stop that comes while the next start still sweeps (launchd restarted it, and `stop` follows)
// leaves no time for the grace: what the sweep has proven is killed before `run` exits.
TEST_F(TerminalLeftoverE2ETest, AStopDuringTheSweepEndsWhatItProved) {
  ASSERT_NO_FATAL_FAILURE(sweptOnceLeavingTheSleep());
  const std::string arg = sleepArg();
  app_->Signal(SIGTERM);
  ASSERT_TRUE(app_->WaitFor(30s));
  EXPECT_TRUE(testkit::Eventually([&] { return withArgument(arg) == 0; }, 20s)) << log();
}

// With the app folder full, a command's shell cannot be entered in the list of children the next
// start sweeps: it never runs, and the call says why. Nothing is left after a kill either.
TEST_F(TerminalLeftoverE2ETest, AFullAppFolderRefusesACommandItCouldNotRecord) {
  if (auto why = smallAppFolder()) GTEST_SKIP() << *why;
  ASSERT_NO_FATAL_FAILURE(start());
  // The app sets aside room for runs' ends as it first lists its chats, soon after it starts. A
  // folder filled while it writes that room makes the write fail and give back what it took, and
  // the command's entry would fit again.
  ASSERT_TRUE(testkit::Eventually([&] {
    struct stat st {};
    return ::lstat((dir_ + "/chat-reserve").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_blocks * 512 >= (1 << 20);
  })) << log();
  ASSERT_NO_FATAL_FAILURE(fillAppFolder());
  const std::string arg = sleepArg();
  std::string got = call("f", R"({"action":"run","command":"sleep )" + arg + R"("})");
  EXPECT_EQ(member(got, "exit_code"), "-1") << got;
  EXPECT_THAT(text(member(got, "output")),
              ::testing::StartsWith("could not start the shell: fork/exec "));
  EXPECT_THAT(text(member(got, "output")),
              ::testing::HasSubstr(": the list of children cannot be written: "));
  EXPECT_EQ(withArgument(arg), 0u);

  killApp();
  ASSERT_NO_FATAL_FAILURE(emptyAppFolder());
  ASSERT_NO_FATAL_FAILURE(startApp());
  ASSERT_EQ(service_->WaitForFrames("desktop_state", 2).size(), 2u);
  EXPECT_EQ(withArgument(arg), 0u);
}

}  // namespace
}  // namespace pelmora::cmd
