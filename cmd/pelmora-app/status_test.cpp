#include "cmd/pelmora-app/status.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmd/pelmora-app/test_process.h"
#include "internal/link/token.h"
#include "internal/state/lock.h"
#include "internal/state/pid.h"
#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::cmd {
namespace {

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Process p = TestProcess(home_.path(), "en");
    p.out = [this](std::string_view s) { out_ += s; };
    d_ = newDepsAt(p, "");
    d_->sched.Sleep = [](base::Duration) {};
  }

  testkit::TempDir home_;
  testkit::StandIns standins_{home_.Sub("standins")};
  std::shared_ptr<deps> d_;
  std::string out_;
};

TEST_F(StatusTest, FiveLinesAboutThisComputer) {
  EXPECT_EQ(status(*d_), 0);
  EXPECT_EQ(out_,
            "Version: 1.0.0\nConnected: no\nRunning: no\nStarts at login: no\n"
            "Computer control: not in this build\n");

  std::string dir = d_->dir();
  ASSERT_TRUE(link::SaveToken(dir, "tok"));
  auto lock = state::TryAppLock(dir);  // another copy (its own open file) runs
  ASSERT_TRUE(lock && lock->Held());
  testkit::WriteText(d_->sched.plistPath(), "<plist/>");
  out_.clear();
  EXPECT_EQ(status(*d_), 0);
  EXPECT_EQ(out_,
            "Version: 1.0.0\nConnected: yes\nRunning: yes\nStarts at login: yes\n"
            "Computer control: not in this build\n");
}

TEST_F(StatusTest, StopUnloadsTheLoginItemAndEndsTheRunningCopy) {
  std::string dir = d_->dir();
  // A running copy: another process named in the pid file while the lock is held.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto lock = state::TryAppLock(dir);
  ASSERT_TRUE(lock && lock->Held());
  ASSERT_TRUE(state::WritePid(dir, child));

  EXPECT_EQ(stop(*d_), 0);
  EXPECT_EQ(out_, "The app is off. It starts again at your next login.\n");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  auto calls = standins_.Calls("launchctl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], "bootout");
}

TEST_F(StatusTest, StopSignalsNothingWithoutARunningCopy) {
  std::string dir = d_->dir();
  ASSERT_TRUE(state::WritePid(dir, ::getpid()));  // our own id is never signalled
  EXPECT_EQ(stop(*d_), 0);
  ASSERT_TRUE(state::WritePid(dir, 999999));  // named, but no copy holds the lock
  EXPECT_EQ(stop(*d_), 0);

  // A copy that has ended, the lock free: its id may be anybody's by now.
  pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  ASSERT_TRUE(state::WritePid(dir, ended));
  EXPECT_EQ(stop(*d_), 0);

  // The running copy is restarting: the lock is held and the pid file says 0. Signalling id 0
  // would end this very process group.
  auto lock = state::TryAppLock(dir);
  ASSERT_TRUE(lock && lock->Held());
  ASSERT_TRUE(state::WritePid(dir, 0));
  EXPECT_EQ(stop(*d_), 0);

  // Each stop still unloaded the login item.
  auto calls = standins_.Calls("launchctl");
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& c : calls) EXPECT_EQ(c.args[0], "bootout");
}

}  // namespace
}  // namespace pelmora::cmd
