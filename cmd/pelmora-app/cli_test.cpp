#include "cmd/pelmora-app/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/consts/consts.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::cmd {
namespace {

namespace fs = std::filesystem;

// Runs the command line in-process with a home folder of its own.
class CliTest : public ::testing::Test {
 protected:
  int run(std::vector<std::string> args) {
    out_.clear();
    Process p;
    p.args = std::move(args);
    p.getenv = [this](const std::string& k) {
      auto it = env_.find(k);
      return it == env_.end() ? std::string() : it->second;
    };
    p.environ = [] { return std::vector<std::string>{}; };
    p.home = home_.path();
    p.out = [this](std::string_view s) { out_ += s; };
    return realMain(p);
  }

  testkit::TempDir home_;
  std::map<std::string, std::string> env_{{"PELMORA_UPDATER_LANG", "en"}};
  std::string out_;
};

TEST_F(CliTest, VersionPrintsTheBuildVersionOnly) {
  for (const char* arg : {"-v", "version", "--version"}) {
    EXPECT_EQ(run({arg}), 0) << arg;
    EXPECT_EQ(out_, std::string(consts::kVersion) + "\n") << arg;
    EXPECT_EQ(run({"-psn_0_123", arg}), 0) << arg;
    EXPECT_EQ(out_, std::string(consts::kVersion) + "\n") << arg;
  }
  // Nothing was written into the home folder.
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(CliTest, BadUsagePrintsTheTwoUsageLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"},
      {"terminal"},
      {"terminal", "maybe"},
      {"status", "now"},
      {"run", "x", "y"},
      {"run", "--after-update", "x"},
      {"Run"},
      {"--versio"},
      {"pair", "now"},
      {"on", "terminal"},
      {"-psn", "run"},
  };
  const std::string usage =
      "사용: pelmora-app [pair|run|status|stop|uninstall|allow|deny|--version]\n"
      "      pelmora-app terminal on|off\n";
  for (const auto& args : cases) {
    EXPECT_EQ(run(args), 2) << testing::PrintToString(args);
    EXPECT_EQ(out_, usage) << testing::PrintToString(args);
    auto withPSN = args;
    withPSN.insert(withPSN.begin(), "-psn_0_123");
    EXPECT_EQ(run(withPSN), 2);
    EXPECT_EQ(out_, usage);
  }
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(CliTest, DropsProcessSerialNumberArgumentsWherever) {
  EXPECT_EQ(dropPSN({"run", "-psn_0_1", "--after-update"}),
            (std::vector<std::string>{"run", "--after-update"}));
  EXPECT_EQ(dropPSN({"-psn_"}), std::vector<std::string>{});
  // Shorter than five bytes, or only similar: kept.
  EXPECT_EQ(dropPSN({"-psn", "-PSN_1", "x-psn_1"}),
            (std::vector<std::string>{"-psn", "-PSN_1", "x-psn_1"}));
}

}  // namespace
}  // namespace pelmora::cmd
