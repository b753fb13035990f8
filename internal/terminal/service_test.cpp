#include "internal/terminal/service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/consts/consts.h"
#include "internal/fsx/fsx.h"
#include "internal/terminal/history.h"
#include "internal/testkit/env.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::terminal {
namespace {

using namespace std::chrono_literals;

std::string dataOf(const Result& r, const std::string& key) {
  auto it = r.Data.find(key);
  return it == r.Data.end() ? "<absent>" : it->second.text;
}

std::string outputOf(const Result& r) {
  return base::json::Decode<std::string>(dataOf(r, "output")).value_or("<bad>");
}

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    svc = New(Config{.Dir = dir.path(),
                     .Gate = [this] { return std::pair<bool, bool>(on.load(), allowed.load()); },
                     .GOOS = "darwin",
                     .Zsh = consts::Tools().zsh,
                     .Home = [this] { return home; }});
  }
  void TearDown() override { svc.reset(); }
  Result call(const std::string& args) { return svc->Call(base::Context::Background(), args); }
  std::vector<HistoryEntry> history() { return ReadHistory(dir.path(), 50).value(); }

  testkit::ScopedEnv noShell{"SHELL", std::nullopt};
  testkit::TempDir dir;
  std::string home = dir.path();
  std::atomic<bool> on{true}, allowed{true};
  std::shared_ptr<Service> svc;
};

TEST_F(ServiceTest, UsesZshWhenShellIsEmpty) {
  EXPECT_EQ(svc->shell().Path, consts::Tools().zsh);
  EXPECT_EQ(svc->shell().Args, std::vector<std::string>{"-c"});
  testkit::ScopedEnv sh("SHELL", "  /bin/sh \n");
  EXPECT_EQ(PickShell("darwin", "/z").Path, "/bin/sh");
}

TEST_F(ServiceTest, FailureRows) {
  struct Case {
    std::string name;
    bool on, allowed;
    std::string args;
    std::string code, message;
  } cases[] = {
      {"not JSON, even when off", false, true, "{", "bad_args", "arguments are not valid: "},
      {"empty args", true, true, "", "bad_args", "arguments are not valid: "},
      {"off before the action", false, true, R"({"action":"dance"})", "off",
       "terminal commands are turned off on this computer"},
      {"off for a read", false, false, R"({"action":"read","job":"j_x"})", "off",
       "terminal commands are turned off on this computer"},
      {"not allowed", true, false, R"({"action":"stop","job":"j_x"})", "not_allowed",
       "computer control is not allowed on this computer"},
      {"unknown action", true, true, R"({"action":"Run"})", "bad_args",
       "action must be run, read or stop"},
      {"empty action", true, true, R"({})", "bad_args", "action must be run, read or stop"},
      {"read without job", true, true, R"({"action":"read"})", "bad_args", "job is required"},
      {"blank command", true, true, R"({"action":"run","command":"   "})", "bad_args",
       "command is required"},
      {"relative cwd", true, true, R"({"action":"run","command":"ls","cwd":"tmp"})", "bad_cwd",
       "cwd must be an absolute path to an existing folder"},
      {"missing cwd", true, true, R"({"action":"run","command":"ls","cwd":"/no/such"})", "bad_cwd",
       "cwd must be an absolute path to an existing folder"},
      {"too long", true, true, R"({"action":"run","command":")" + std::string(8001, 'x') + R"("})",
       "bad_args", "command is longer than 8000 characters"},
      {"unknown job", true, true, R"({"action":"read","job":"../../etc/passwd"})", "no_job",
       "no job ../../etc/passwd on this computer"},
      {"unknown job stop", true, true, R"({"action":"stop","job":"j_nothere"})", "no_job",
       "no job j_nothere on this computer"},
  };
  for (const auto& c : cases) {
    on = c.on;
    allowed = c.allowed;
    Result r = call(c.args);
    EXPECT_FALSE(r.OK) << c.name;
    EXPECT_EQ(r.Error, c.code) << c.name;
    EXPECT_TRUE(r.Message.starts_with(c.message)) << c.name << ": " << r.Message;
    if (c.message.ends_with(": ")) {
      EXPECT_GT(r.Message.size(), c.message.size()) << c.name;
    }
  }
  on = true;
  allowed = true;
  home = "";
  Result r = call(R"({"action":"run","command":"ls"})");
  EXPECT_EQ(r.Error, "bad_cwd");
  EXPECT_EQ(r.Message, "the home folder is unknown; pass cwd");
  EXPECT_TRUE(history().empty());  // refusals leave no history
  EXPECT_EQ(base::json::Encode(r),
            R"({"ok":false,"error":"bad_cwd","message":"the home folder is unknown; pass cwd"})");
}

TEST_F(ServiceTest, RunAnswersAndWritesTheHistory) {
  Result r = call(
      R"({"action":"run","command":"echo hi; echo err >&2; printf \"$PWD|$TERM|$NO_COLOR\"; exit 3","source":"s1","conn":"c1"})");
  ASSERT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(dataOf(r, "exit_code"), "3");
  EXPECT_EQ(outputOf(r), "hi\nerr\n" + dir.path() + "|dumb|1");
  EXPECT_EQ(dataOf(r, "cwd"), "\"" + dir.path() + "\"");
  EXPECT_EQ(dataOf(r, "timed_out"), "false");
  EXPECT_EQ(dataOf(r, "truncated"), "<absent>");
  EXPECT_EQ(dataOf(r, "log"), "<absent>");
  std::string text = base::json::Encode(r);
  EXPECT_TRUE(text.starts_with(R"({"ok":true,"data":{"cwd":)")) << text;
  auto h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].action, "run");
  EXPECT_EQ(h[0].exit, 3);
  EXPECT_EQ(h[0].source, "s1");
  EXPECT_EQ(h[0].conn, "c1");
  EXPECT_FALSE(h[0].timed_out);
}

TEST_F(ServiceTest, LongOutputIsShortenedWithItsLog) {
  Result r = call(R"({"action":"run","command":"head -c 24577 /dev/zero | tr '\\0' a"})");
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(dataOf(r, "truncated"), "true");
  auto log = base::json::Decode<std::string>(dataOf(r, "log")).value();
  EXPECT_TRUE(log.starts_with(dir.Sub("terminal/r_"))) << log;
  EXPECT_EQ(fsx::ReadFile(log, 1 << 20).value(), std::string(24577, 'a'));
  EXPECT_NE(outputOf(r).find("\n\u2026 (1 bytes omitted) \u2026\n"), std::string::npos);
}

TEST_F(ServiceTest, PasswordNote) {
  struct Case {
    std::string lang, command, want;
  } cases[] = {
      {"en", "printf Password:; exit 0", "Password:"},
      {"en", "printf Password:; exit 1",
       "Password:\nCommands that need a password cannot run here.\n"},
      {"ko", "echo 'sudo: a password is required'; exit 1",
       "sudo: a password is required\n비밀번호가 필요한 명령은 실행할 수 없습니다.\n"},
      {"fr", "exit 1", ""},
  };
  for (const auto& c : cases) {
    svc->Lang = c.lang;
    std::string args;
    base::json::Writer w(args);
    w.BeginObject();
    w.Key("action");
    w.String("run");
    w.Key("command");
    w.String(c.command);
    w.EndObject();
    Result r = call(args);
    EXPECT_EQ(outputOf(r), c.want) << c.command;
  }
}

TEST_F(ServiceTest, ABackgroundSleepOfTheShellEndsWithIt) {
  auto t0 = base::SteadyClock::now();
  Result r = call(R"({"action":"run","command":"sleep 30 & echo $!"})");
  EXPECT_LT(base::SteadyClock::now() - t0, 10s);
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(dataOf(r, "exit_code"), "0");
  pid_t pid = std::stoi(outputOf(r));
  EXPECT_TRUE(testkit::Eventually([&] { return testkit::Gone(pid); }, 10s));
}

TEST_F(ServiceTest, TimeLimitEndsAnEndlessCommand) {
  Result r = call(R"({"action":"run","command":"while :; do sleep 1; done","timeout_s":2})");
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(dataOf(r, "timed_out"), "true");
  EXPECT_EQ(dataOf(r, "exit_code"), "-1");
  auto h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_TRUE(h[0].timed_out);
  EXPECT_EQ(h[0].exit, -1);
}

TEST_F(ServiceTest, BackgroundJobReadTwiceAndStoppedWhileIgnoringTerminate) {
  Result s = call(
      R"({"action":"run","background":true,"command":"trap '' TERM; echo started; while :; do sleep 1; done","source":"a"})");
  ASSERT_TRUE(s.OK) << s.Message;
  std::string id = base::json::Decode<std::string>(dataOf(s, "job")).value();
  EXPECT_TRUE(id.starts_with("j_"));
  EXPECT_EQ(dataOf(s, "running"), "true");
  EXPECT_FALSE(svc->Busy());  // background jobs never make the service busy

  std::string out;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        Result r = call(R"({"action":"read","job":")" + id + R"("})");
        out += outputOf(r);
        return out == "started\n";
      },
      10s));
  Result again = call(R"({"action":"read","job":")" + id + R"("})");
  EXPECT_EQ(outputOf(again), "");
  EXPECT_EQ(dataOf(again, "running"), "true");
  EXPECT_EQ(dataOf(again, "exit_code"), "<absent>");

  auto t0 = base::SteadyClock::now();
  Result st = call(R"({"action":"stop","job":")" + id + R"(","source":"b"})");
  auto took = base::SteadyClock::now() - t0;
  EXPECT_GE(took, 2500ms);  // the kill follows the ignored terminate signal
  EXPECT_LT(took, 6s);
  EXPECT_EQ(dataOf(st, "running"), "false");
  EXPECT_EQ(dataOf(st, "exit_code"), "-1");

  Result after = call(R"({"action":"read","job":")" + id + R"("})");
  EXPECT_EQ(dataOf(after, "exit_code"), "-1");
  EXPECT_EQ(outputOf(after), "");
  auto h = history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].action, "stop");
  EXPECT_EQ(h[0].source, "b");
  EXPECT_EQ(h[0].exit, -1);
  EXPECT_EQ(h[1].action, "background");
  EXPECT_FALSE(h[1].exit.has_value());
}

TEST_F(ServiceTest, SlotsNineForegroundAndFiveBackground) {
  // Four background jobs hold their slots; a fifth is refused, a foreground run still admitted.
  std::vector<std::string> jobs;
  for (int i = 0; i < 4; i++) {
    Result r = call(R"({"action":"run","background":true,"command":"sleep 60"})");
    ASSERT_TRUE(r.OK) << r.Message;
    jobs.push_back(base::json::Decode<std::string>(dataOf(r, "job")).value());
  }
  Result fifth = call(R"({"action":"run","background":true,"command":"sleep 60"})");
  EXPECT_EQ(fifth.Error, "busy");
  EXPECT_EQ(fifth.Message, "too many commands are running on this computer");
  EXPECT_EQ(call(R"({"action":"run","command":"true"})").Error, "");
  for (auto& id : jobs) ASSERT_TRUE(call(R"({"action":"stop","job":")" + id + R"("})").OK);

  // Eight foreground runs hold every slot: the ninth is busy.
  std::string marker = dir.Sub("go");
  std::string started = dir.Sub("started");
  ASSERT_TRUE(fsx::MkdirAll(started, 0700));
  std::vector<std::thread> runs;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; i++) {
    runs.emplace_back([&] {
      (void)call(R"({"action":"run","command":"touch )" + started + R"(/$$; while [ ! -e )" +
                 marker + R"( ]; do sleep 0.05; done"})");
      done++;
    });
  }
  ASSERT_TRUE(testkit::Eventually(
      [&] { return fsx::ReadDirNames(started).value_or(std::vector<std::string>{}).size() == 8; },
      30s));
  Result ninth = call(R"({"action":"run","command":"true"})");
  EXPECT_EQ(ninth.Error, "busy");
  EXPECT_TRUE(svc->Busy());
  ASSERT_TRUE(fsx::WriteFile(marker, "", 0600));
  for (auto& t : runs) t.join();
  EXPECT_EQ(done.load(), 8);
  EXPECT_FALSE(svc->Busy());
}

TEST_F(ServiceTest, StopAllForQuitEndsEverythingAndWritesTheReason) {
  Result bg = call(R"({"action":"run","background":true,"command":"echo $$; sleep 60"})");
  ASSERT_TRUE(bg.OK);
  std::string id = base::json::Decode<std::string>(dataOf(bg, "job")).value();
  // The file is there a while before its number: the quit must not come in between.
  std::string pidFile = dir.Sub("fgpid");
  Result fg;
  std::thread t([&] {
    fg = call(R"({"action":"run","command":"{ sleep 0.2; echo $$; } > )" + pidFile +
              R"(; sleep 60"})");
  });
  std::optional<pid_t> fgPid = testkit::WaitForPid(pidFile, 30s);
  const bool busy = svc->Busy();
  svc->CloseFor("quit");
  t.join();  // before an assertion can leave the test
  ASSERT_TRUE(fgPid);
  EXPECT_TRUE(busy);
  EXPECT_TRUE(fg.OK);
  EXPECT_EQ(dataOf(fg, "timed_out"), "false");
  EXPECT_FALSE(svc->Busy());
  EXPECT_TRUE(testkit::Eventually([&] { return testkit::Gone(*fgPid); }, 10s));
  Result r = call(R"({"action":"read","job":")" + id + R"("})");
  EXPECT_EQ(dataOf(r, "running"), "false");

  auto h = history();
  ASSERT_EQ(h.size(), 3u);
  int stops = 0, runsSeen = 0;
  for (auto& e : h) {
    if (e.action == "stop") {
      stops++;
      EXPECT_EQ(e.by, "quit");
      EXPECT_EQ(e.source, "");
      EXPECT_TRUE(e.exit.has_value());
    }
    if (e.action == "run") {
      runsSeen++;
      EXPECT_EQ(e.by, "");
    }
  }
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(runsSeen, 1);

  // With the empty reason nothing is written.
  Result bg2 = call(R"({"action":"run","background":true,"command":"sleep 60"})");
  ASSERT_TRUE(bg2.OK);
  svc->StopAllFor("");
  EXPECT_EQ(history().size(), 4u);
}

// Job control puts what a command starts into process groups of its own (the same session):
// every way a command ends reaches those too.
TEST_F(ServiceTest, EveryEndReachesGroupsOfTheCommandsSession) {
  // Prints the id of a sleep in a group of its own, then waits for it (or, with `end`, leaves
  // it behind as the shell ends).
  auto jobControl = [](bool wait) {
    return std::string("bash -c 'set -m; sleep 1000 & echo $!") + (wait ? "; wait'" : "'");
  };
  auto pidIn = [](const std::string& text) {
    return text.empty() ? pid_t{0} : static_cast<pid_t>(std::stoi(text));
  };
  auto jobPid = [&](const std::string& id) {
    std::string out;
    EXPECT_TRUE(testkit::Eventually(
        [&] {
          out += outputOf(call(R"({"action":"read","job":")" + id + R"("})"));
          return out.find('\n') != std::string::npos;
        },
        30s));
    return pidIn(out);
  };
  auto background = [&](const std::string& command) {
    Result r = call(R"({"action":"run","background":true,"command":")" + command + R"("})");
    EXPECT_TRUE(r.OK) << r.Message;
    return base::json::Decode<std::string>(dataOf(r, "job")).value_or("");
  };

  struct Case {
    std::string name;
    std::function<pid_t()> run;  // answers the sleep's id once the command has ended
  } cases[] = {
      {"time limit",
       [&] {
         Result r =
             call(R"({"action":"run","timeout_s":1,"command":")" + jobControl(true) + R"("})");
         EXPECT_EQ(dataOf(r, "timed_out"), "true");
         return pidIn(outputOf(r));
       }},
      {"the shell's own end",
       [&] {
         Result r = call(R"({"action":"run","command":")" + jobControl(false) + R"("})");
         EXPECT_EQ(dataOf(r, "exit_code"), "0");
         return pidIn(outputOf(r));
       }},
      {"stop",
       [&] {
         std::string id = background(jobControl(true));
         pid_t pid = jobPid(id);
         EXPECT_EQ(dataOf(call(R"({"action":"stop","job":")" + id + R"("})"), "running"), "false");
         return pid;
       }},
      {"the application's end",
       [&] {
         pid_t pid = jobPid(background(jobControl(true)));
         svc->CloseFor("quit");
         return pid;
       }},
  };
  for (const auto& c : cases) {
    pid_t pid = c.run();
    ASSERT_GT(pid, 1) << c.name;
    EXPECT_TRUE(testkit::Eventually([&] { return testkit::Gone(pid); }, 10s)) << c.name;
    if (!testkit::Gone(pid)) ::kill(pid, SIGKILL);  // our sleep, left behind
  }
}

TEST_F(ServiceTest, GateAskedAgainBeforeABackgroundStart) {
  // The gate turns off between the call's start and the job's start: the job is stopped at once.
  std::atomic<int> asked{0};
  svc = New(Config{.Dir = dir.path(),
                   .Gate = [&] { return std::pair<bool, bool>(++asked < 2, true); },
                   .GOOS = "darwin",
                   .Zsh = consts::Tools().zsh,
                   .Home = [this] { return home; }});
  Result r = call(R"({"action":"run","background":true,"command":"sleep 60"})");
  EXPECT_EQ(r.Error, "off");
  EXPECT_TRUE(history().empty());
}

}  // namespace
}  // namespace pelmora::terminal
