// Runs the built pelmora-engines with a home folder of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/proc/proc.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::testkit {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A home folder with engines installed where people install them, and the program run there.
class EnginesTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // claude: a link in ~/.npm-global/bin to a small script elsewhere.
    WriteText(tmp_.Sub("store/claude.js"), "#!/bin/sh\necho stand-in\n", 0755);
    MakeDir(home_ + "/.npm-global/bin");
    MakeSymlink(tmp_.Sub("store/claude.js"), home_ + "/.npm-global/bin/claude");
    // codex: in several nvm versions.
    for (const char* v : {"v9.11.2", "v10.1.0", "v10.12.0", "system"}) {
      WriteText(nvm(v) + "/codex", "#!/bin/sh\n", 0755);
    }
    MakeDir(tmp_.Sub("empty-bin"));
  }

  std::string nvm(const char* version) const {
    return home_ + "/.nvm/versions/node/" + version + "/bin";
  }

  proc::RunResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.insert(env.begin(), {"HOME=" + home_, "PATH=" + tmp_.Sub("empty-bin")});
    auto r =
        proc::Run({.path = ENGINES_PROGRAM, .args = std::move(args), .env = env}, {.timeout = 30s});
    EXPECT_TRUE(r) << base::ErrorText(r);
    return r ? *r : proc::RunResult{};
  }

  TempDir tmp_;
  std::string home_ = tmp_.Sub("home");
};

TEST_F(EnginesTool, FindPrintsTheLinkNotItsTarget) {
  auto r = run({"find", "claude"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out, home_ + "/.npm-global/bin/claude\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(EnginesTool, FindTakesTheNewestNvmVersion) {
  auto r = run({"find", "codex"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out, nvm("v10.12.0") + "/codex\n");
}

TEST_F(EnginesTool, NotFoundPrintsNothingAndExitsWithOne) {
  for (const char* cmd : {"find", "env"}) {
    auto r = run({cmd, "gemini"});
    EXPECT_EQ(r.status.code, 1) << cmd;
    EXPECT_EQ(r.out, "") << cmd;
  }
}

TEST_F(EnginesTool, EnvPrintsTheFilteredEnvironmentThenPathThenExtras) {
  auto r = run({"env", "codex", "CODEX_HOME=/x"},
               {"LANG=ko_KR.UTF-8", "CODEX_HOME=/inherited", "CLAUDE_CODE_OAUTH_TOKEN=t",
                "PELMORA_RUN_TOKEN=leak", "CLAUDECODE=1"});
  EXPECT_EQ(r.status.code, 0);
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              ElementsAre("HOME=" + home_, "LANG=ko_KR.UTF-8", "CLAUDE_CODE_OAUTH_TOKEN=t"));
  EXPECT_THAT(lines[3], StartsWith("PATH=" + nvm("v10.12.0") + ":" + tmp_.Sub("empty-bin") + ":" +
                                   home_ + "/.local/bin:"));
  // The other nvm folders close the list, newest first.
  EXPECT_THAT(lines[3],
              HasSubstr(":" + nvm("v10.1.0") + ":" + nvm("v9.11.2") + ":" + nvm("system")));
  EXPECT_TRUE(lines[3].ends_with(":" + nvm("system"))) << lines[3];
  EXPECT_EQ(lines[4], "CODEX_HOME=/x");
}

TEST_F(EnginesTool, BadUsageExitsWithTwo) {
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"find"},
                                        {"find", "a", "b"},
                                        {"env"},
                                        {"env", "codex", "X"},
                                        {"env", "codex", "=x"},
                                        {"bogus"},
                                        {"find", ""}}) {
    auto r = run(args);
    EXPECT_EQ(r.status.code, 2) << ::testing::PrintToString(args);
    EXPECT_THAT(r.err, HasSubstr("usage: pelmora-engines")) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
  }
  auto help = run({"help"});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_THAT(help.out, HasSubstr("find NAME"));
  EXPECT_THAT(help.out, HasSubstr("env NAME [NAME=VALUE ...]"));
}

}  // namespace
}  // namespace pelmora::testkit
