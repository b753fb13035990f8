// The short engine commands of a run on the stand-in engines: the version, Codex's login status
// and the registration of the tool endpoint.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/agent/engine_fixture.h"
#include "internal/agent/sys.h"
#include "internal/testkit/engine_standins.h"

namespace pelmora::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using testkit::EngineAnswer;

using Strings = std::vector<std::string>;

class EngineCommandsTest : public ::testing::Test {
 protected:
  testing::EngineHome home;
  testkit::EngineStandIns& engines = home.engines();
  Sys sys = home.MakeSys();
  Paths paths = home.MakePaths();
  const base::Context bg = base::Context::Background();

  void SetUp() override { ASSERT_TRUE(paths.EnsureDirs()); }
  void TearDown() override {
    home.ExpectNothingLeft("claude");
    home.ExpectNothingLeft("codex");
    EXPECT_THAT(home.Refused(), IsEmpty());
  }
};

TEST_F(EngineCommandsTest, Version) {
  EXPECT_EQ(sys.version(bg, home.claude(), {"CLAUDE_CONFIG_DIR=/c"}), "2.2.0");
  EXPECT_EQ(sys.version(bg, home.codex(), {}), "0.40.0");
  auto calls = engines.Calls("claude");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, Strings{"--version"});
  EXPECT_EQ(calls[0].dir, home.Sub("home"));
  EXPECT_EQ(calls[0].env.back(), "CLAUDE_CONFIG_DIR=/c");

  struct Case {
    std::string name;
    EngineAnswer answer;
  } empty[] = {
      {"a status other than 0", {.lines = {{.out = "1.2.3"}}, .exit_code = 2}},
      {"no dotted number", {.lines = {{.out = "codex-cli dev"}}}},
      {"no end within the limit", {.lines = {{.out = "1.2.3"}}, .hang = true}},
  };
  for (const auto& c : empty) {
    SCOPED_TRACE(c.name);
    testing::EngineHome h;
    h.engines().Answer("codex", c.answer);
    Sys s = h.MakeSys();
    s.ShortTimeout = 300ms;
    EXPECT_EQ(s.version(bg, h.codex(), {}), "");
    h.ExpectNothingLeft("codex");
  }
  // Not startable.
  Sys refusing = sys;
  refusing.Spawn = [](const Cmd&) -> base::Result<std::shared_ptr<Proc>> {
    return base::Fail("fork/exec: denied");
  };
  EXPECT_EQ(refusing.version(bg, home.codex(), {}), "");
}

TEST_F(EngineCommandsTest, CodexLoggedIn) {
  EXPECT_TRUE(sys.codexLoggedIn(bg, paths, home.codex()));
  auto calls = engines.Calls("codex");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (Strings{"login", "status"}));
  EXPECT_EQ(calls[0].dir, paths.Work);
  EXPECT_EQ(calls[0].env.back(), "CODEX_HOME=" + paths.Codex);

  engines.Answer("codex", {.args = Strings{"login", "status"}, .times = 1, .exit_code = 1});
  EXPECT_FALSE(sys.codexLoggedIn(bg, paths, home.codex()));
  engines.Answer("codex", {.args = Strings{"login", "status"}, .times = 1, .hang = true});
  sys.ShortTimeout = 300ms;
  EXPECT_FALSE(sys.codexLoggedIn(bg, paths, home.codex()));
}

TEST_F(EngineCommandsTest, CodexSetupRegistersEachAddressOnce) {
  const std::string marker = paths.Codex + "/.pelmora-mcp-url";
  const std::string a = "https://svc.example/mcp/a";
  const std::string b = "https://svc.example/mcp/b";
  ASSERT_TRUE(sys.codexSetup(bg, paths, home.codex(), a));
  auto calls = engines.Calls("codex");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (Strings{"mcp", "add", "pelmora", "--url", a, "--bearer-token-env-var",
                                    "PELMORA_RUN_TOKEN"}));
  EXPECT_EQ(calls[0].dir, paths.Work);
  EXPECT_EQ(calls[0].env.back(), "CODEX_HOME=" + paths.Codex);
  EXPECT_EQ(testkit::ReadText(marker), a + "\n");
  EXPECT_EQ(testkit::ModeOf(marker), 0600);

  // The same address, also with white space around it in the marker: nothing runs.
  ASSERT_TRUE(sys.codexSetup(bg, paths, home.codex(), a));
  testkit::WriteText(marker, "  " + a + " \n\n", 0600);
  ASSERT_TRUE(sys.codexSetup(bg, paths, home.codex(), a));
  EXPECT_EQ(engines.Calls("codex").size(), 1u);

  // A refusal and a registration that does not end leave the marker as it was.
  engines.Answer("codex", {.prefix = {"mcp"}, .times = 1, .exit_code = 1});
  auto refused = sys.codexSetup(bg, paths, home.codex(), b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "codex mcp add 실패");
  engines.Answer("codex", {.prefix = {"mcp"}, .times = 1, .hang = true});
  Sys quick = sys;
  quick.ShortTimeout = 300ms;
  auto hung = quick.codexSetup(bg, paths, home.codex(), b);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().Text(), "context deadline exceeded");
  EXPECT_EQ(testkit::ReadText(marker), "  " + a + " \n\n");

  // Another address is registered.
  ASSERT_TRUE(sys.codexSetup(bg, paths, home.codex(), b));
  EXPECT_EQ(engines.Calls("codex").size(), 4u);
  EXPECT_EQ(testkit::ReadText(marker), b + "\n");
}

}  // namespace
}  // namespace pelmora::agent
