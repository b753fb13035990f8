#include "internal/desktop/locate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace pelmora::desktop {
namespace {

namespace fs = std::filesystem;

class LocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("locate-test-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "Pelmora.app/Contents/MacOS");
    fs::create_directories(root_ / "Pelmora.app/Contents/Helpers");
    exe_ = (root_ / "Pelmora.app/Contents/MacOS/pelmora-app").string();
    std::ofstream(exe_) << "";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path engine() const { return root_ / "Pelmora.app/Contents/Helpers/agent-desktop"; }

  fs::path root_;
  std::string exe_;
};

TEST_F(LocateTest, FindsTheEngineInTheBundleOnMacOSOnly) {
  EXPECT_FALSE(Available("darwin", exe_));
  auto missing = Locate("darwin", exe_, "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errNoEngine));
  EXPECT_EQ(missing.error().Text(), "이 컴퓨터용 조작 엔진이 없습니다");

  std::ofstream(engine()) << "#!/bin/sh\n";
  auto found = Locate("darwin", exe_, "");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, engine().string());
  EXPECT_TRUE(Available("darwin", exe_));

  EXPECT_FALSE(Available("linux", exe_));
  EXPECT_FALSE(Available("darwin", ""));
}

TEST_F(LocateTest, AFolderOrADanglingLinkIsNoEngine) {
  fs::create_directory(engine());
  EXPECT_FALSE(Available("darwin", exe_));
  fs::remove(engine());
  fs::create_symlink(root_ / "nowhere", engine());
  EXPECT_FALSE(Available("darwin", exe_));
}

}  // namespace
}  // namespace pelmora::desktop
