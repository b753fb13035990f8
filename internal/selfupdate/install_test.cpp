#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/fsx/fsx.h"
#include "internal/selfupdate/self.h"
#include "internal/selfupdate/self_fixture.h"
#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::selfupdate {
namespace {

using testkit::PathExists;
using testkit::ReadText;
using testkit::StandInCall;
using testkit::WriteText;

// --- swapDir ------------------------------------------------------------------------------------

// Which step of a swap fails.
enum class Fail {
  kNone,
  kExchange,   // next <-> target
  kMoveIn,     // next -> target, when there was no target
  kMoveAside,  // next (now the previous copy) -> target.old
  kRemoveOld,  // the final removal of target.old
};

SwapOps failing(Fail at, const std::string& target) {
  auto removals = std::make_shared<int>(0);
  SwapOps ops = DefaultSwapOps();
  auto injected = [](std::string_view op, const std::string& a, const std::string& b) {
    return base::Fail(std::string(op) + " " + a + " " + b + ": injected");
  };
  ops.Rename = [=](const std::string& from, const std::string& to) -> base::Status {
    if ((at == Fail::kMoveIn && to == target) ||
        (at == Fail::kMoveAside && to == target + ".old")) {
      return injected("rename", from, to);
    }
    return fsx::Rename(from, to);
  };
  ops.Exchange = [=](const std::string& a, const std::string& b) -> base::Status {
    if (at == Fail::kExchange) return injected("exchange", a, b);
    return fsx::Exchange(a, b);
  };
  ops.RemoveAll = [=](const std::string& path) -> base::Status {
    // The first removal of ".old" clears leftovers; the second is the final one.
    if (path == target + ".old" && ++*removals == 2 && at == Fail::kRemoveOld) {
      return base::Fail("remove " + path + ": injected");
    }
    return fsx::RemoveAll(path);
  };
  return ops;
}

TEST(SwapDirTest, LeavesTheTargetWholeAtEveryFailurePoint) {
  struct Case {
    const char* name;
    bool targetBefore;
    Fail at;
    bool ok;
    const char* targetAfter;  // content of target/file; nullptr: nothing there
    const char* oldAfter;     // what target.old holds afterwards; nullptr: nothing
  };
  const Case cases[] = {
      {"fresh", false, Fail::kNone, true, "new", nullptr},
      {"replace", true, Fail::kNone, true, "new", nullptr},
      {"exchange fails", true, Fail::kExchange, false, "old", nullptr},
      // With no installed copy, an orphaned ".old" is all there is: it stays for a restore.
      {"move in fails, nothing before", false, Fail::kMoveIn, false, nullptr, "stale"},
      // The swap itself is done; the previous copy is removed where it lies.
      {"moving the previous copy aside fails", true, Fail::kMoveAside, true, "new", nullptr},
      // The leftover goes at the next clean-up.
      {"removing old fails", true, Fail::kRemoveOld, true, "new", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const std::string target = tmp.Sub("Pelmora.app");
    const std::string next = target + ".new";
    if (c.targetBefore) WriteText(target + "/file", "old");
    WriteText(next + "/file", "new");
    WriteText(target + ".old/stale", "stale leftover");

    auto r = swapDir(next, target, failing(c.at, target));
    EXPECT_EQ(r.has_value(), c.ok) << base::ErrorText(r);
    if (!c.ok) {
      EXPECT_NE(base::ErrorText(r).find("injected"), std::string::npos);
    }
    if (c.targetAfter) {
      EXPECT_EQ(ReadText(target + "/file"), c.targetAfter);
    } else {
      EXPECT_FALSE(PathExists(target));
    }
    EXPECT_FALSE(PathExists(next)) << "the new copy never stays behind";
    if (c.oldAfter == nullptr) {
      EXPECT_FALSE(PathExists(target + ".old"));
    } else if (std::string_view(c.oldAfter) == "stale") {
      EXPECT_TRUE(PathExists(target + ".old/stale"));
    } else {
      EXPECT_EQ(ReadText(target + ".old/file"), c.oldAfter);
    }
  }
}

// A swap killed at any step (launchd's kill after its exit time-out, a power loss) leaves an
// installed copy: the previous one or the new one, whole, never neither.
TEST(SwapDirTest, AKillAtAnyStepLeavesAnInstalledCopy) {
  for (int killAt = 0; killAt <= 4; ++killAt) {
    SCOPED_TRACE(killAt);
    testkit::TempDir tmp;
    const std::string target = tmp.Sub("Pelmora.app");
    WriteText(target + "/file", "old");
    WriteText(target + ".new/file", "new");
    WriteText(target + ".old/stale", "stale leftover");

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child dies before its killAt-th file operation (or finishes when there are fewer).
      auto step = std::make_shared<int>(0);
      auto before = [=] {
        if ((*step)++ == killAt) ::raise(SIGKILL);
      };
      SwapOps ops = DefaultSwapOps();
      ops.Rename = [=](const std::string& a, const std::string& b) {
        before();
        return fsx::Rename(a, b);
      };
      ops.Exchange = [=](const std::string& a, const std::string& b) {
        before();
        return fsx::Exchange(a, b);
      };
      ops.RemoveAll = [=](const std::string& p) {
        before();
        return fsx::RemoveAll(p);
      };
      ::_exit(swapDir(target + ".new", target, ops) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (killAt < 4) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto file = ReadText(target + "/file");
    ASSERT_TRUE(file.has_value()) << "no installed copy";
    EXPECT_TRUE(*file == "old" || *file == "new") << *file;
    // Past the exchange the new copy is in.
    EXPECT_EQ(*file, killAt >= 2 ? "new" : "old");
  }
}

// --- copyExe ----------------------------------------------------------------------------------

TEST(CopyExeTest, CopiesTheExecutableWithItsFoldersAndMode) {
  testkit::TempDir tmp;
  std::string data(200 * 1024, 'x');
  data += "end";
  WriteText(tmp.Sub("src/pelmora-app"), data, 0600);
  testkit::ScopedUmask mask(077);
  const std::string target = tmp.Sub("app/Pelmora.app/Contents/MacOS/pelmora-app");
  ASSERT_TRUE(copyExe(tmp.Sub("src/pelmora-app"), target));
  EXPECT_EQ(ReadText(target), data);
  EXPECT_EQ(testkit::ModeOf(target), 0755u);
  EXPECT_EQ(testkit::ModeOf(tmp.Sub("app/Pelmora.app/Contents")), 0755u);
  EXPECT_FALSE(PathExists(target + ".new"));

  // Again over the copy, with a stale ".new" in the way.
  WriteText(target + ".new", "stale", 0600);
  WriteText(tmp.Sub("src/pelmora-app"), "second", 0600);
  ASSERT_TRUE(copyExe(tmp.Sub("src/pelmora-app"), target));
  EXPECT_EQ(ReadText(target), "second");
  EXPECT_EQ(testkit::ModeOf(target), 0755u);
  EXPECT_FALSE(PathExists(target + ".new"));
}

TEST(CopyExeTest, AMissingSourceChangesNothing) {
  testkit::TempDir tmp;
  const std::string target = tmp.Sub("app/pelmora-app");
  WriteText(target, "installed");
  auto r = copyExe(tmp.Sub("missing"), target);
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadText(target), "installed");
  EXPECT_FALSE(PathExists(target + ".new"));
}

// --- Install ----------------------------------------------------------------------------------

class InstallTest : public SelfTest {};

TEST_F(InstallTest, CopiesTheRunningBundleAsTheInstalledCopy) {
  // Whatever the running bundle is called, it is installed as Pelmora.app.
  std::string src = bundle(tmp_.Sub("Downloads"), "1.0.0");
  std::string renamed = tmp_.Sub("Downloads/Pelmora 2.app");
  ASSERT_TRUE(fsx::Rename(src, renamed));
  exe_ = renamed + "/Contents/MacOS/pelmora-app";

  InstallAnswer a = self_.Install();
  ASSERT_TRUE(a.Err) << a.Err.error().Text();
  EXPECT_EQ(a.Path, self_.InstalledExe());
  EXPECT_EQ(a.Path, tmp_.Sub("app/Pelmora.app/Contents/MacOS/pelmora-app"));
  EXPECT_EQ(versionOf(self_.bundlePath()), "1.0.0\n");
  EXPECT_EQ(ReadText(self_.bundlePath() + "/Contents/_CodeSignature/team"),
            std::string(kTeam) + "\n");
  const std::string next = self_.bundlePath() + ".new";
  EXPECT_EQ(calls("ditto"), (std::vector<StandInCall>{{"ditto", {renamed, next}}}));
  EXPECT_EQ(calls("xattr"),
            (std::vector<StandInCall>{{"xattr", {"-dr", "com.apple.quarantine", next}}}));
  EXPECT_TRUE(calls("codesign").empty()) << "our own running bundle is not checked";
  EXPECT_FALSE(PathExists(next));
  EXPECT_FALSE(PathExists(self_.bundlePath() + ".old"));
  EXPECT_TRUE(PathExists(renamed)) << "the running copy stays where it is";
}

TEST_F(InstallTest, ReplacesAnOlderOrEqualInstalledCopy) {
  for (const char* installedVersion : {"0.9.0", "1.0.0"}) {
    SCOPED_TRACE(installedVersion);
    bundle(self_.names.Dir, installedVersion);
    exe_ = bundle(tmp_.Sub("Downloads"), "1.0.0") + "/Contents/MacOS/pelmora-app";
    InstallAnswer a = self_.Install();
    ASSERT_TRUE(a.Err) << a.Err.error().Text();
    EXPECT_EQ(versionOf(self_.bundlePath()), "1.0.0\n");
    EXPECT_FALSE(PathExists(self_.bundlePath() + ".old"));
  }
}

TEST_F(InstallTest, RefusesWhenTheInstalledCopyIsNewer) {
  bundle(self_.names.Dir, "1.10.0");
  self_.Current = "1.9.50";
  exe_ = bundle(tmp_.Sub("Downloads"), "1.9.50") + "/Contents/MacOS/pelmora-app";
  InstallAnswer a = self_.Install();
  ASSERT_FALSE(a.Err);
  EXPECT_TRUE(base::Is(a.Err.error(), ErrInstalledNewer));
  EXPECT_EQ(a.Err.error().Text(), "설치된 판이 더 새롭다: 설치본 1.10.0, 이 사본 1.9.50");
  EXPECT_EQ(a.Path, self_.InstalledExe()) << "the login item still gets the installed path";
  EXPECT_EQ(versionOf(self_.bundlePath()), "1.10.0\n");
  EXPECT_TRUE(calls("ditto").empty());
}

TEST_F(InstallTest, ADevelopmentBuildInstallsWithoutLookingAtTheVersion) {
  for (const char* current : {"dev", ""}) {
    SCOPED_TRACE(current);
    bundle(self_.names.Dir, "9.0.0");
    self_.Current = current;
    exe_ = bundle(tmp_.Sub("Downloads"), "0.0.1") + "/Contents/MacOS/pelmora-app";
    InstallAnswer a = self_.Install();
    ASSERT_TRUE(a.Err) << a.Err.error().Text();
    EXPECT_EQ(versionOf(self_.bundlePath()), "0.0.1\n");
  }
}

TEST_F(InstallTest, NothingIsCopiedWhenRunningFromTheInstalledCopy) {
  installed("1.0.0");
  testkit::MakeSymlink(self_.InstalledExe(), tmp_.Sub("link-to-exe"));
  const std::string upper = tmp_.Sub("APP/pelmora.app/Contents/MacOS/PELMORA-APP");
  for (const std::string& running : {self_.InstalledExe(), tmp_.Sub("link-to-exe"), upper}) {
    SCOPED_TRACE(running);
    exe_ = running;
    InstallAnswer a = self_.Install();
    ASSERT_TRUE(a.Err) << a.Err.error().Text();
    EXPECT_EQ(a.Path, self_.InstalledExe());
  }
  EXPECT_TRUE(calls("ditto").empty());
}

TEST_F(InstallTest, AnExecutableOutsideABundleIsCopiedAlone) {
  WriteText(tmp_.Sub("bin/pelmora-app"), "#!/bin/sh\necho 1.0.0\n", 0700);
  exe_ = tmp_.Sub("bin/pelmora-app");
  InstallAnswer a = self_.Install();
  ASSERT_TRUE(a.Err) << a.Err.error().Text();
  EXPECT_EQ(a.Path, tmp_.Sub("app/Pelmora.app/Contents/MacOS/pelmora-app"));
  EXPECT_EQ(ReadText(a.Path), "#!/bin/sh\necho 1.0.0\n");
  EXPECT_EQ(testkit::ModeOf(a.Path), 0755u);
  EXPECT_TRUE(calls("ditto").empty());
}

TEST_F(InstallTest, FailuresAreAnswered) {
  // The running copy cannot be found: no path.
  self_.Exe = []() -> base::Result<std::string> { return base::Fail("no executable"); };
  InstallAnswer a = self_.Install();
  ASSERT_FALSE(a.Err);
  EXPECT_EQ(a.Err.error().Text(), "no executable");
  EXPECT_EQ(a.Path, "");

  // ditto fails: the installed copy is untouched, nothing is left beside it.
  self_.Exe = [this]() -> base::Result<std::string> { return exe_; };
  bundle(self_.names.Dir, "0.9.0");
  exe_ = bundle(tmp_.Sub("Downloads"), "1.0.0") + "/Contents/MacOS/pelmora-app";
  standins_.Answer("ditto", {.err = "ditto: no space left on device", .exit_code = 1});
  a = self_.Install();
  ASSERT_FALSE(a.Err);
  EXPECT_EQ(a.Err.error().Text(), "ditto: exit status 1 ditto: no space left on device");
  EXPECT_EQ(a.Path, self_.InstalledExe());
  EXPECT_EQ(versionOf(self_.bundlePath()), "0.9.0\n");
  EXPECT_FALSE(PathExists(self_.bundlePath() + ".new"));
}

}  // namespace
}  // namespace pelmora::selfupdate
