#include "cmd/pelmora-app/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::cmd {
namespace {

TEST(OpenBrowserTest, OpensOnlyWebAddressesAndReportsFailures) {
  testkit::TempDir dir;
  testkit::StandIns standins(dir.Sub("standins"));
  const auto& tools = consts::Tools();

  ASSERT_TRUE(openBrowser("darwin", tools, "https://pelmora.test/pair?c=AB#invite=x"));
  ASSERT_TRUE(openBrowser("darwin", tools, "HTTP://127.0.0.1:47800/p"));
  ASSERT_TRUE(openBrowser("darwin", tools, std::string(kNotifySettings)));

  // Text that could become an option or a path for `open` is refused before anything runs; of
  // the settings addresses only the notification settings' own passes, exactly as it stands.
  for (const char* bad :
       {"-a Calculator", "/Applications/Evil.app", "file:///etc/passwd", "javascript:alert(1)",
        "https:evil", "", "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension",
        "x-apple.systempreferences:com.apple.Notifications-Settings.extension?x",
        "X-APPLE.SYSTEMPREFERENCES:com.apple.Notifications-Settings.extension",
        " x-apple.systempreferences:com.apple.Notifications-Settings.extension"}) {
    EXPECT_FALSE(openBrowser("darwin", tools, bad)) << bad;
  }
  auto calls = standins.Calls("open");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"https://pelmora.test/pair?c=AB#invite=x"});
  EXPECT_EQ(calls[1].args, std::vector<std::string>{"HTTP://127.0.0.1:47800/p"});
  EXPECT_EQ(calls[2].args, std::vector<std::string>{std::string(kNotifySettings)});

  standins.Answer("open", {.err = "no browser", .exit_code = 1});
  auto failed = openBrowser("darwin", tools, "https://pelmora.test/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "open: exit status 1");
}

TEST(SelfExeTest, AnswersTheRunningExecutable) {
  std::string exe = selfExe();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  EXPECT_EQ(::access(exe.c_str(), X_OK), 0);
  EXPECT_NE(exe.find("appcore_test"), std::string::npos);
}

}  // namespace
}  // namespace pelmora::cmd
