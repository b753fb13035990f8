// Runs the built program as a person or another copy would.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/consts/consts.h"
#include "internal/proc/proc.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::cmd {
namespace {

struct Ran {
  int code;
  std::string out;
};

Ran runApp(const testkit::TempDir& home, std::vector<std::string> args) {
  proc::Spec spec;
  spec.path = PELMORA_APP_PATH;
  spec.args = std::move(args);
  spec.env = std::vector<std::string>{"HOME=" + home.path(), "PATH=/usr/bin:/bin",
                                      "PELMORA_UPDATER_LANG=en"};
  proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto r = proc::Run(spec, opts);
  EXPECT_TRUE(r) << base::ErrorText(r);
  if (!r) return {-1, ""};
  EXPECT_TRUE(r->status.exited) << r->status.Text();
  return {r->status.code, r->out};
}

TEST(PelmoraAppTest, VersionAndUsageAnswerWithoutTouchingTheHomeFolder) {
  testkit::TempDir home;
  const std::string version = std::string(consts::kVersion) + "\n";
  const std::string usage =
      "사용: pelmora-app [pair|run|status|stop|uninstall|allow|deny|--version]\n"
      "      pelmora-app terminal on|off\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {{"--version"}, 0, version},
      {{"-v"}, 0, version},
      {{"version", "-psn_0_123"}, 0, version},
      {{"bogus"}, 2, usage},
      {{"terminal"}, 2, usage},
      {{"run", "x", "y"}, 2, usage},
      {{"-psn_0_123", "bogus"}, 2, usage},
  };
  for (const auto& c : cases) {
    Ran r = runApp(home, c.args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
  }
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

}  // namespace
}  // namespace pelmora::cmd
