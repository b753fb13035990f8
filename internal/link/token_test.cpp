#include "internal/link/token.h"

#include <gtest/gtest.h>

#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::link {
namespace {

using testkit::ModeOf;
using testkit::ReadText;

TEST(TokenFileTest, SaveMakesAPrivateFolderAndFileAndLeavesNoTemporaryFile) {
  testkit::TempDir home;
  testkit::ScopedUmask mask(0022);
  std::string app = home.Sub("Library/Application Support/Pelmora/App");
  ASSERT_TRUE(SaveToken(app, "tok-1"));
  EXPECT_EQ(ReadText(app + "/app-token"), "tok-1\n");
  EXPECT_EQ(ModeOf(app + "/app-token"), 0600u);
  EXPECT_EQ(ModeOf(app), 0700u);  // first writer
  EXPECT_EQ(ModeOf(home.Sub("Library")), 0700u);
  EXPECT_EQ(testkit::ListDir(app), std::vector<std::string>{"app-token"});
  EXPECT_EQ(LoadToken(app), "tok-1");
}

TEST(TokenFileTest, SaveReplacesTheTokenAndALeftoverTemporaryFile) {
  testkit::TempDir dir;
  testkit::ScopedUmask mask(0);
  ASSERT_TRUE(SaveToken(dir.path(), "old"));
  testkit::WriteText(dir.Sub("app-token.tmp"), "leftover from a crash, readable by all", 0666);
  ASSERT_TRUE(SaveToken(dir.path(), "new"));
  EXPECT_EQ(ReadText(dir.Sub("app-token")), "new\n");
  EXPECT_EQ(ModeOf(dir.Sub("app-token")), 0600u);
  EXPECT_FALSE(testkit::PathExists(dir.Sub("app-token.tmp")));
  // The folder was already there: its mode is not touched.
  EXPECT_EQ(ModeOf(dir.path()), 0700u);  // as mkdtemp made it
}

TEST(TokenFileTest, AFailedSaveKeepsNoTemporaryFileAndNeverShowsTheToken) {
  testkit::TempDir dir;
  // app-token is a folder with something in it: the rename cannot replace it.
  testkit::WriteText(dir.Sub("app-token/x"), "x");
  auto st = SaveToken(dir.path(), "secret-token-value");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().find("secret-token-value"), std::string::npos);
  EXPECT_FALSE(testkit::PathExists(dir.Sub("app-token.tmp")));
}

TEST(TokenFileTest, LoadCases) {
  testkit::TempDir dir;
  struct Case {
    const char* content;
    const char* want;
  };
  const Case cases[] = {
      {"tok\n", "tok"}, {"tok  \n\n", "tok"}, {"\t tok\r\n", "tok"},
      {"", ""},         {" \n\n", ""},        {"a b\n", "a b"},
  };
  for (const auto& c : cases) {
    testkit::WriteText(dir.Sub("app-token"), c.content, 0600);
    EXPECT_EQ(LoadToken(dir.path()), c.want) << '"' << c.content << '"';
  }
  EXPECT_EQ(LoadToken(dir.Sub("missing")), "");
  // A folder of that name cannot be read: not paired.
  testkit::TempDir other;
  testkit::MakeDir(other.Sub("app-token"));
  EXPECT_EQ(LoadToken(other.path()), "");
}

TEST(TokenFileTest, TokenGoneOnlyWhenNothingOfThatNameExists) {
  testkit::TempDir dir;
  EXPECT_TRUE(TokenGone(dir.path()));
  EXPECT_TRUE(TokenGone(dir.Sub("missing-folder")));

  testkit::WriteText(dir.Sub("app-token"), "", 0600);
  EXPECT_FALSE(TokenGone(dir.path()));  // empty counts as present
  testkit::WriteText(dir.Sub("app-token"), "tok\n", 0000);
  EXPECT_FALSE(TokenGone(dir.path()));  // unreadable counts as present

  testkit::TempDir linked;
  testkit::MakeSymlink(linked.Sub("nowhere"), linked.Sub("app-token"));
  EXPECT_FALSE(TokenGone(linked.path()));  // a link, even a dangling one
}

TEST(TokenFileTest, ClearRemovesTheFileAndAMissingFileIsNoError) {
  testkit::TempDir dir;
  ASSERT_TRUE(SaveToken(dir.path(), "tok"));
  ASSERT_TRUE(ClearToken(dir.path()));
  EXPECT_TRUE(TokenGone(dir.path()));
  EXPECT_EQ(LoadToken(dir.path()), "");
  EXPECT_TRUE(ClearToken(dir.path()));
  EXPECT_TRUE(ClearToken(dir.Sub("missing-folder")));
}

}  // namespace
}  // namespace pelmora::link
