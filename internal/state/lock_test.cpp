#include "internal/state/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

extern char** environ;

namespace pelmora::state {
namespace {

// The descriptors of this process open on `path`.
std::vector<int> fdsOpenOn(const std::string& path) {
  std::vector<int> fds;
  for (const auto& name : testkit::ListDir("/proc/self/fd")) {
    char target[PATH_MAX];
    std::string link = "/proc/self/fd/" + name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) {
      fds.push_back(std::stoi(name));
    }
  }
  return fds;
}

// Runs /bin/ls -l /proc/self/fd as a plain child (posix_spawn, no help from our process layer,
// which closes stray descriptors itself) and answers its listing.
std::string childDescriptors() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
  char a0[] = "/bin/ls", a1[] = "-l", a2[] = "/proc/self/fd";
  char* argv[] = {a0, a1, a2, nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, "/bin/ls", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

TEST(AppLockTest, HeldUntilReleasedAndASecondAttemptInProcessFindsItHeld) {
  testkit::TempDir dir;
  testkit::ScopedUmask mask(0077);
  std::string app = dir.Sub("Library/App");

  auto first = TryAppLock(app);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->Held());
  EXPECT_EQ(testkit::ModeOf(app), 0755u);
  EXPECT_EQ(testkit::ModeOf(app + "/app.lock"), 0644u);
  EXPECT_EQ(testkit::ReadText(app + "/app.lock"), "");

  auto second = TryAppLock(app);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(second->Held());
  EXPECT_TRUE(AppLockHeld(app));

  // Moving the lock keeps it; releasing ends it.
  AppLock moved = std::move(*first);
  EXPECT_TRUE(moved.Held());
  EXPECT_TRUE(AppLockHeld(app));
  moved.Release();
  moved.Release();
  EXPECT_FALSE(AppLockHeld(app));

  {
    auto again = TryAppLock(app);
    ASSERT_TRUE(again && again->Held());
  }
  // Destroyed: released.
  EXPECT_FALSE(AppLockHeld(app));
  // The lock file is never removed.
  EXPECT_TRUE(testkit::PathExists(app + "/app.lock"));
}

// The lock files are made 0644 whatever the file-creation mask, but one already there keeps the
// mode it has: no attempt, held or not, changes it.
TEST(AppLockTest, TheModeIsSetOnlyWhenTheFileIsMade) {
  testkit::TempDir dir;
  testkit::ScopedUmask mask(0077);
  for (const char* name : {"app.lock", "setup.lock"}) {
    SCOPED_TRACE(name);
    std::string path = dir.Sub(name);
    testkit::WriteText(path, "");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  {
    auto app = TryAppLock(dir.path());
    ASSERT_TRUE(app && app->Held());
    EXPECT_TRUE(AppLockHeld(dir.path()));
    auto setup = TrySetupLock(dir.path());
    ASSERT_TRUE(setup && setup->Held());
  }
  EXPECT_FALSE(AppLockHeld(dir.path()));
  EXPECT_EQ(testkit::ModeOf(dir.Sub("app.lock")), 0600u);
  EXPECT_EQ(testkit::ModeOf(dir.Sub("setup.lock")), 0600u);
}

// The setup lock is a lock of its own: the running copy's app lock does not hold it, and a
// second attempt finds it held until it is released.
TEST(AppLockTest, TheSetupLockStandsBesideTheAppLock) {
  testkit::TempDir dir;
  testkit::ScopedUmask mask(0077);
  std::string app = dir.Sub("Library/App");
  auto running = TryAppLock(app);
  ASSERT_TRUE(running && running->Held());

  auto first = TrySetupLock(app);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->Held());
  EXPECT_EQ(testkit::ModeOf(app + "/setup.lock"), 0644u);
  auto second = TrySetupLock(app);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Held());
  first->Release();
  auto third = TrySetupLock(app);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->Held());
}

TEST(AppLockTest, AppLockHeldNeverCreatesTheFolder) {
  testkit::TempDir dir;
  EXPECT_FALSE(AppLockHeld(dir.Sub("App")));
  EXPECT_FALSE(testkit::PathExists(dir.Sub("App")));

  // With a folder and no holder: false, and an empty lock file stays behind.
  testkit::MakeDir(dir.Sub("App"));
  EXPECT_FALSE(AppLockHeld(dir.Sub("App")));
  EXPECT_EQ(testkit::ReadText(dir.Sub("App/app.lock")), "");
}

TEST(AppLockTest, TryAppLockReportsAFolderThatCannotBeMade) {
  testkit::TempDir dir;
  testkit::WriteText(dir.Sub("file"), "x");
  auto r = TryAppLock(dir.Sub("file/App"));
  EXPECT_FALSE(r);
}

TEST(AppLockTest, TheLockFileIsNotInheritedByChildren) {
  testkit::TempDir dir;
  auto lock = TryAppLock(dir.path());
  ASSERT_TRUE(lock && lock->Held());
  std::string path = dir.Sub("app.lock");

  auto fds = fdsOpenOn(path);
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_TRUE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC);

  std::string listing = childDescriptors();
  ASSERT_NE(listing.find("/proc/"), std::string::npos) << listing;  // the child did list
  EXPECT_EQ(listing.find("app.lock"), std::string::npos) << listing;
}

}  // namespace
}  // namespace pelmora::state
