#include "internal/state/window_request.h"

#include <gtest/gtest.h>

#include "internal/state/lock.h"
#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::state {
namespace {

TEST(WindowRequestTest, RequestWritesAnEmptyPrivateMarkerAndTakeRemovesIt) {
  testkit::TempDir dir;
  testkit::ScopedUmask mask(0);
  requestWindow(dir.path());
  EXPECT_EQ(testkit::ReadText(dir.Sub("open-window")), "");
  EXPECT_EQ(testkit::ModeOf(dir.Sub("open-window")), 0600u);
  requestWindow(dir.path());  // already there: nothing changes
  EXPECT_TRUE(takeWindowRequest(dir.path()));
  EXPECT_FALSE(takeWindowRequest(dir.path()));
  EXPECT_FALSE(testkit::PathExists(dir.Sub("open-window")));
}

TEST(WindowRequestTest, RequestNeverCreatesTheFolder) {
  testkit::TempDir dir;
  requestWindow(dir.Sub("App"));
  EXPECT_FALSE(testkit::PathExists(dir.Sub("App")));
}

TEST(AskOpenWindowTest, OnlyAPairedComputerWithARunningCopyGetsTheMarker) {
  struct Case {
    const char* name;
    const char* token;  // nullptr: no token file
    bool running;
    bool want;
  };
  const Case cases[] = {
      {"token, no running copy", "tok\n", false, false},
      {"running copy, no token", nullptr, true, false},
      {"running copy, blank token", " \n\n", true, false},
      {"token and running copy", "tok\n", true, true},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    std::string app = dir.Sub("App");
    testkit::MakeDir(app);
    if (c.token) testkit::WriteText(app + "/app-token", c.token, 0600);
    AppLock lock;
    if (c.running) {
      auto r = TryAppLock(app);
      ASSERT_TRUE(r && r->Held()) << c.name;
      lock = std::move(*r);
    }
    EXPECT_EQ(askOpenWindow(app), c.want) << c.name;
    EXPECT_EQ(testkit::PathExists(app + "/open-window"), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pelmora::state
