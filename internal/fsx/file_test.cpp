#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "internal/fsx/fsx.h"
#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::fsx {
namespace {

using testkit::ModeOf;
using testkit::ReadText;

TEST(JoinTest, OneSlashBetween) {
  EXPECT_EQ(Join("/a", "b"), "/a/b");
  EXPECT_EQ(Join("/a/", "b"), "/a/b");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/", "b"), "/b");
}

TEST(WriteFileAtomicTest, ModeIsExactWhateverTheMaskAndTheOldTempFile) {
  testkit::TempDir dir;
  testkit::ScopedUmask mask(0077);
  for (mode_t mode : {0600, 0644, 0755}) {
    std::string target = dir.Sub("target");
    std::string tmp = dir.Sub("target.tmp");
    // A temporary file left from before, with a looser mode, must not keep it.
    testkit::WriteText(tmp, "stale and long leftover", 0666);
    ASSERT_TRUE(WriteFileAtomic(target, "new", mode, tmp)) << std::oct << mode;
    EXPECT_EQ(ModeOf(target), mode) << std::oct << mode;
    EXPECT_EQ(ReadText(target), "new");
    EXPECT_FALSE(testkit::PathExists(tmp));
  }
}

TEST(WriteFileAtomicTest, ReplacesTheTargetWhole) {
  testkit::TempDir dir;
  std::string target = dir.Sub("f");
  testkit::WriteText(target, "old content that is longer", 0600);
  ASSERT_TRUE(WriteFileAtomic(target, "short", 0600, dir.Sub("f.tmp")));
  EXPECT_EQ(ReadText(target), "short");
  EXPECT_EQ(testkit::ListDir(dir.path()), std::vector<std::string>{"f"});
}

TEST(WriteFileAtomicTest, RefusesATempPathThatIsASymbolicLink) {
  testkit::TempDir dir;
  std::string outside = dir.Sub("outside");
  testkit::WriteText(outside, "precious", 0644);
  testkit::MakeSymlink(outside, dir.Sub("f.tmp"));
  auto st = WriteFileAtomic(dir.Sub("f"), "data", 0600, dir.Sub("f.tmp"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find(dir.Sub("f.tmp")), std::string::npos) << st.error().Text();
  EXPECT_EQ(ReadText(outside), "precious");
  EXPECT_EQ(ModeOf(outside), 0644u);
  EXPECT_FALSE(testkit::PathExists(dir.Sub("f")));
}

TEST(WriteFileAtomicTest, LeavesNoTempFileAndTheOldTargetAfterAFailedRename) {
  testkit::TempDir dir;
  // A folder with something in it cannot be replaced by a file.
  std::string target = dir.Sub("busy");
  testkit::WriteText(dir.Sub("busy/inside"), "x");
  auto st = WriteFileAtomic(target, "data", 0600, dir.Sub("busy.tmp"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("rename"), std::string::npos) << st.error().Text();
  EXPECT_FALSE(testkit::PathExists(dir.Sub("busy.tmp")));
  EXPECT_EQ(ReadText(dir.Sub("busy/inside")), "x");
}

TEST(WriteFileAtomicTest, FailsWhenTheFolderIsMissing) {
  testkit::TempDir dir;
  auto st = WriteFileAtomic(dir.Sub("no/f"), "data", 0600, dir.Sub("no/f.tmp"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kNotExist));
}

TEST(WriteFileTest, TruncatesSetsTheExactModeAndNeverFollowsALink) {
  testkit::TempDir dir;
  testkit::ScopedUmask mask(0077);
  std::string f = dir.Sub("f");
  testkit::WriteText(f, "a much longer old content", 0600);
  ASSERT_TRUE(WriteFile(f, "new", 0644));
  EXPECT_EQ(ReadText(f), "new");
  EXPECT_EQ(ModeOf(f), 0644u);

  std::string outside = dir.Sub("outside");
  testkit::WriteText(outside, "precious", 0600);
  testkit::MakeSymlink(outside, dir.Sub("link"));
  EXPECT_FALSE(WriteFile(dir.Sub("link"), "evil", 0644));
  EXPECT_EQ(ReadText(outside), "precious");
  EXPECT_EQ(ModeOf(outside), 0600u);
}

TEST(WriteFileAtomicTest, PiecesArriveInOrderAndAFailedPieceLeavesTheTargetAsItWas) {
  testkit::TempDir dir;
  std::string target = dir.Sub("target");
  std::string tmp = dir.Sub("target.tmp");
  ASSERT_TRUE(WriteFileAtomic(
      target, [](FileSink& sink) { EXPECT_TRUE(sink.Write("one ") && sink.Write("two")); }, 0600,
      tmp));
  EXPECT_EQ(ReadText(target), "one two");

  // A write the file system refuses (here: past the process's file size limit).
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  int pieces = 0;
  auto st = WriteFileAtomic(
      target,
      [&](FileSink& sink) {
        for (int i = 0; i < 10; ++i) pieces += sink.Write(std::string(1000, 'x'));
        EXPECT_NE(sink.error(), 0);
      },
      0600, tmp);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("write " + tmp + ": "));
  EXPECT_EQ(pieces, 4);
  EXPECT_EQ(ReadText(target), "one two");
  EXPECT_FALSE(testkit::PathExists(tmp));
}

TEST(ReadFileTest, Cases) {
  testkit::TempDir dir;
  testkit::WriteText(dir.Sub("f"), "hello");
  testkit::MakeDir(dir.Sub("d"));
  testkit::MakeSymlink(dir.Sub("f"), dir.Sub("link"));

  EXPECT_EQ(ReadFile(dir.Sub("f"), 5), "hello");
  EXPECT_EQ(ReadFile(dir.Sub("link"), 100), "hello");  // reading follows links
  EXPECT_EQ(ReadFile(dir.Sub("empty-missing-is-not-empty"), 100).error().Is(kNotExist), true);

  auto big = ReadFile(dir.Sub("f"), 4);
  ASSERT_FALSE(big);
  EXPECT_FALSE(big.error().Is(kNotExist));
  EXPECT_FALSE(ReadFile(dir.Sub("d"), 100));
}

// A listing reads whatever a folder holds: a pipe or a device there must neither block the read
// nor be taken for a file.
TEST(ReadRegularFileTest, ReadsRegularFilesOnlyAndNeverWaitsOnAPipe) {
  testkit::TempDir dir;
  testkit::WriteText(dir.Sub("f"), "hello");
  testkit::MakeDir(dir.Sub("d"));
  testkit::MakeSymlink(dir.Sub("f"), dir.Sub("link"));
  ASSERT_EQ(::mkfifo(dir.Sub("fifo").c_str(), 0600), 0);

  EXPECT_EQ(ReadRegularFile(dir.Sub("f"), 5), "hello");
  EXPECT_EQ(ReadRegularFile(dir.Sub("link"), 100), "hello");
  EXPECT_TRUE(ReadRegularFile(dir.Sub("missing"), 100).error().Is(kNotExist));
  EXPECT_FALSE(ReadRegularFile(dir.Sub("f"), 4).error().Is(kNotRegular));
  for (const char* other : {"d", "fifo"}) {
    auto r = ReadRegularFile(dir.Sub(other), 100);
    ASSERT_FALSE(r) << other;
    EXPECT_TRUE(r.error().Is(kNotRegular)) << r.error().Text();
  }
  auto dev = ReadRegularFile("/dev/null", 100);
  ASSERT_FALSE(dev);
  EXPECT_TRUE(dev.error().Is(kNotRegular));
}

TEST(ProbeTest, ExistsUsesLstatTheOthersFollowLinks) {
  testkit::TempDir dir;
  testkit::WriteText(dir.Sub("file"), "x");
  testkit::MakeDir(dir.Sub("dir"));
  testkit::MakeSymlink(dir.Sub("dir"), dir.Sub("link-dir"));
  testkit::MakeSymlink(dir.Sub("gone"), dir.Sub("dangling"));

  struct Case {
    const char* name;
    bool exists, regular, isdir;
  };
  const Case cases[] = {
      {"missing", false, false, false}, {"file", true, true, false},
      {"dir", true, false, true},       {"link-dir", true, false, true},
      {"dangling", true, false, false},
  };
  for (const auto& c : cases) {
    std::string p = dir.Sub(c.name);
    EXPECT_EQ(Exists(p), c.exists) << c.name;
    EXPECT_EQ(IsRegularFile(p), c.regular) << c.name;
    EXPECT_EQ(IsDir(p), c.isdir) << c.name;
  }
  // A path through a file is broken, not missing.
  EXPECT_FALSE(Exists(dir.Sub("file/below")));
}

TEST(RenameTest, ReplacesTheTargetAndReportsAMissingSource) {
  testkit::TempDir dir;
  testkit::WriteText(dir.Sub("a"), "new");
  testkit::WriteText(dir.Sub("b"), "old");
  ASSERT_TRUE(Rename(dir.Sub("a"), dir.Sub("b")));
  EXPECT_EQ(ReadText(dir.Sub("b")), "new");
  EXPECT_FALSE(testkit::PathExists(dir.Sub("a")));
  auto st = Rename(dir.Sub("a"), dir.Sub("b"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kNotExist));
}

TEST(ExchangeTest, SwapsTwoFoldersAndNeedsBoth) {
  testkit::TempDir dir;
  testkit::WriteText(dir.Sub("a/file"), "a");
  testkit::WriteText(dir.Sub("b/file"), "b");
  ASSERT_TRUE(Exchange(dir.Sub("a"), dir.Sub("b")));
  EXPECT_EQ(ReadText(dir.Sub("a/file")), "b");
  EXPECT_EQ(ReadText(dir.Sub("b/file")), "a");
  auto st = Exchange(dir.Sub("a"), dir.Sub("missing"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kNotExist));
  EXPECT_EQ(ReadText(dir.Sub("a/file")), "b");
}

TEST(RemoveTest, MissingIsNotExist) {
  testkit::TempDir dir;
  testkit::WriteText(dir.Sub("f"), "x");
  EXPECT_TRUE(Remove(dir.Sub("f")));
  auto st = Remove(dir.Sub("f"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kNotExist));
}

}  // namespace
}  // namespace pelmora::fsx
