#include "internal/state/pid.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

extern char** environ;

namespace pelmora::state {
namespace {

TEST(PidFileTest, ReadPidCases) {
  testkit::TempDir dir;
  struct Case {
    const char* content;
    pid_t want;
  };
  const Case cases[] = {
      {" 123\n", 123}, {"123", 123}, {"\t42\r\n\n", 42}, {"+7\n", 7},
      {"abc", 0},      {"", 0},      {"\n", 0},          {"12 34", 0},
      {"0x10", 0},     {"1.5", 0},   {"99999999999", 0}, {"-5\n", -5},
  };
  for (const auto& c : cases) {
    testkit::WriteText(dir.Sub("app.pid"), c.content);
    EXPECT_EQ(ReadPid(dir.path()), c.want) << '"' << c.content << '"';
  }
  EXPECT_EQ(ReadPid(dir.Sub("missing")), 0);
}

TEST(PidFileTest, WritePidMakesTheFolderAndWritesTheIdAndALineBreak) {
  testkit::TempDir dir;
  testkit::ScopedUmask mask(0077);
  std::string app = dir.Sub("a/App");
  ASSERT_TRUE(WritePid(app, 4242));
  EXPECT_EQ(testkit::ReadText(app + "/app.pid"), "4242\n");
  EXPECT_EQ(testkit::ModeOf(app + "/app.pid"), 0644u);
  EXPECT_EQ(testkit::ModeOf(app), 0755u);
  EXPECT_EQ(ReadPid(app), 4242);
  // Clearing writes 0, and a shorter id leaves nothing of the longer one.
  ASSERT_TRUE(WritePid(app, 0));
  EXPECT_EQ(testkit::ReadText(app + "/app.pid"), "0\n");
  EXPECT_EQ(ReadPid(app), 0);
}

TEST(PidFileTest, WritePidFailsWhereTheFolderCannotBeMade) {
  testkit::TempDir dir;
  testkit::WriteText(dir.Sub("file"), "x");
  EXPECT_FALSE(WritePid(dir.Sub("file/App"), 1));
}

// With no room for the new content (the file-size limit stands in for a full disk), the pid
// file keeps the id it had: `stop` must never find it empty while a copy runs.
TEST(PidFileTest, AWriteThatCannotFinishLeavesTheOldId) {
  testkit::TempDir dir;
  ASSERT_TRUE(WritePid(dir.path(), 4242));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    ::_exit(WritePid(dir.path(), 777) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the write should have failed";
  EXPECT_EQ(testkit::ReadText(dir.Sub("app.pid")), "4242\n");
  EXPECT_EQ(ReadPid(dir.path()), 4242);
  EXPECT_FALSE(testkit::PathExists(dir.Sub("app.pid.tmp")));
}

TEST(PidAliveTest, Cases) {
  EXPECT_FALSE(pidAlive(0));   // would signal our own process group
  EXPECT_FALSE(pidAlive(-5));  // would signal a process group
  EXPECT_TRUE(pidAlive(::getpid()));

  // A child that has ended and been reaped is gone.
  pid_t child = 0;
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(pidAlive(child));
}

}  // namespace
}  // namespace pelmora::state
