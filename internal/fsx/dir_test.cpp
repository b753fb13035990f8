#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/fsx/fsx.h"
#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::fsx {
namespace {

using testkit::ModeOf;
using testkit::PathExists;

TEST(MkdirAllTest, CreatedFoldersGetTheExactModeExistingOnesAreLeft) {
  testkit::TempDir dir;
  testkit::ScopedUmask mask(0077);
  testkit::MakeDir(dir.Sub("have"), 0711);
  ASSERT_TRUE(MkdirAll(dir.Sub("have/a/b/"), 0755));
  EXPECT_EQ(ModeOf(dir.Sub("have")), 0711u);
  EXPECT_EQ(ModeOf(dir.Sub("have/a")), 0755u);
  EXPECT_EQ(ModeOf(dir.Sub("have/a/b")), 0755u);
  // Already there: nothing changes, no error.
  ASSERT_TRUE(MkdirAll(dir.Sub("have/a/b"), 0700));
  EXPECT_EQ(ModeOf(dir.Sub("have/a/b")), 0755u);
}

TEST(MkdirAllTest, AFileInTheWayIsAnError) {
  testkit::TempDir dir;
  testkit::WriteText(dir.Sub("file"), "x");
  EXPECT_FALSE(MkdirAll(dir.Sub("file"), 0755));
  EXPECT_FALSE(MkdirAll(dir.Sub("file/sub"), 0755));
  EXPECT_FALSE(MkdirAll("", 0755));
}

TEST(MkdirAllTest, ALinkToAFolderCountsAsTheFolder) {
  testkit::TempDir dir;
  testkit::MakeDir(dir.Sub("real"));
  testkit::MakeSymlink(dir.Sub("real"), dir.Sub("link"));
  ASSERT_TRUE(MkdirAll(dir.Sub("link/sub"), 0700));
  EXPECT_TRUE(PathExists(dir.Sub("real/sub")));
}

TEST(ReadDirNamesTest, NamesInByteOrder) {
  testkit::TempDir dir;
  for (const char* name : {"b.json", "B.json", "a", "a.json.tmp", "\xc3\xa9"}) {
    testkit::WriteText(dir.Sub(name), "x");
  }
  testkit::MakeDir(dir.Sub("sub"));
  EXPECT_EQ(ReadDirNames(dir.path()),
            (std::vector<std::string>{"B.json", "a", "a.json.tmp", "b.json", "sub", "\xc3\xa9"}));
  auto missing = ReadDirNames(dir.Sub("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotExist));
  EXPECT_FALSE(ReadDirNames(dir.Sub("a")));  // a file
}

TEST(RemoveAllTest, RemovesATreeButNeverWhatItsLinksPointTo) {
  testkit::TempDir dir;
  // Outside the tree: a folder and a file that links inside the tree point to.
  testkit::WriteText(dir.Sub("outside/keep.txt"), "keep");
  testkit::WriteText(dir.Sub("outside/sub/deep.txt"), "deep");
  testkit::WriteText(dir.Sub("lonely.txt"), "lonely");

  testkit::WriteText(dir.Sub("tree/a.txt"), "a");
  testkit::WriteText(dir.Sub("tree/sub/b.txt"), "b", 0400);
  testkit::MakeDir(dir.Sub("tree/sub/empty"));
  testkit::MakeSymlink(dir.Sub("outside"), dir.Sub("tree/link-dir"));
  testkit::MakeSymlink(dir.Sub("outside"), dir.Sub("tree/sub/link-dir-deep"));
  testkit::MakeSymlink(dir.Sub("lonely.txt"), dir.Sub("tree/link-file"));
  testkit::MakeSymlink(dir.Sub("nowhere"), dir.Sub("tree/dangling"));

  ASSERT_TRUE(RemoveAll(dir.Sub("tree")));
  EXPECT_FALSE(PathExists(dir.Sub("tree")));
  EXPECT_EQ(testkit::ReadText(dir.Sub("outside/keep.txt")), "keep");
  EXPECT_EQ(testkit::ReadText(dir.Sub("outside/sub/deep.txt")), "deep");
  EXPECT_EQ(testkit::ReadText(dir.Sub("lonely.txt")), "lonely");
}

TEST(RemoveAllTest, APathThatIsALinkLosesOnlyTheLink) {
  testkit::TempDir dir;
  testkit::WriteText(dir.Sub("outside/keep.txt"), "keep");
  testkit::MakeSymlink(dir.Sub("outside"), dir.Sub("link"));
  ASSERT_TRUE(RemoveAll(dir.Sub("link")));
  ASSERT_TRUE(RemoveAll(dir.Sub("link/")));  // already gone: no error
  EXPECT_FALSE(PathExists(dir.Sub("link")));
  EXPECT_EQ(testkit::ReadText(dir.Sub("outside/keep.txt")), "keep");
}

TEST(RemoveAllTest, MissingIsFineAndPathsThatNameNothingAreRefused) {
  testkit::TempDir dir;
  EXPECT_TRUE(RemoveAll(dir.Sub("missing")));
  EXPECT_TRUE(RemoveAll(dir.Sub("missing/below")));
  testkit::WriteText(dir.Sub("f"), "x");
  EXPECT_TRUE(RemoveAll(dir.Sub("f")));
  EXPECT_FALSE(PathExists(dir.Sub("f")));
  for (const char* p : {"", "/", "//", ".", "..", "a/..", "a/./"}) {
    EXPECT_FALSE(RemoveAll(p)) << p;
  }
  // A path through a file is an error, not "missing".
  testkit::WriteText(dir.Sub("file"), "x");
  EXPECT_FALSE(RemoveAll(dir.Sub("file/below")));
  EXPECT_TRUE(PathExists(dir.Sub("file")));
}

}  // namespace
}  // namespace pelmora::fsx
