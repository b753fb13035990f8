#include "internal/state/app_dir.h"

#include <gtest/gtest.h>

namespace pelmora::state {
namespace {

TEST(AppDirTest, UnderTheHomeFolder) {
  auto getenv = [](const std::string&) { return std::string("/elsewhere"); };
  struct Case {
    const char* home;
    const char* want;
  };
  const Case cases[] = {
      {"/Users/kim", "/Users/kim/Library/Application Support/Pelmora/App"},
      {"/Users/kim/", "/Users/kim/Library/Application Support/Pelmora/App"},
      {"/", "/Library/Application Support/Pelmora/App"},
      // No home folder: below the current folder.
      {"", "Library/Application Support/Pelmora/App"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppDir("darwin", c.home, getenv), c.want) << c.home;
    // The executable's place never matters on macOS.
    EXPECT_EQ(AppDirFor("darwin", c.home, getenv, "/opt/pelmora/app/pelmora-app"), c.want);
  }
}

}  // namespace
}  // namespace pelmora::state
