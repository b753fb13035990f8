#include "internal/agent/sys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "internal/consts/consts.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// A home folder and a system root in a temporary folder, and a Sys over them whose PATH and
// environment the test sets.
struct Fixture {
  testkit::TempDir tmp;
  std::string home = tmp.Sub("home");
  std::string root = tmp.Sub("root");
  std::string path;
  std::vector<std::string> environ;

  Fixture() {
    testkit::MakeDir(home);
    testkit::MakeDir(root);
  }

  Sys sys() const {
    return Sys{
        .GOOS = "darwin",
        .Home = home,
        .Getenv = [this](const std::string& name) { return name == "PATH" ? path : ""; },
        .Environ = [this] { return environ; },
        .SystemRoot = root,
    };
  }

  // The twelve install folders as this fixture gives them.
  std::vector<std::string> fixedDirs() const {
    return {home + "/.local/bin",       home + "/.claude/local",
            root + "/opt/homebrew/bin", root + "/usr/local/bin",
            root + "/usr/bin",          home + "/.npm-global/bin",
            home + "/.bun/bin",         home + "/.volta/bin",
            home + "/.asdf/shims",      home + "/.local/share/mise/shims",
            home + "/Library/pnpm",     home + "/.local/share/pnpm"};
  }
};

void Executable(const std::string& path) { testkit::WriteText(path, "#!/bin/sh\n", 0755); }

TEST(SysFindTest, TakesTheFirstExecutableInSearchOrder) {
  struct Case {
    std::string name;
    std::string engine;
    std::function<void(Fixture&)> setup;
    std::function<std::string(const Fixture&)> want;
  } cases[] = {
      {"a PATH copy wins over one in /opt/homebrew/bin", "claude",
       [](Fixture& f) {
         f.path = f.tmp.Sub("p1");
         Executable(f.tmp.Sub("p1/claude"));
         Executable(f.root + "/opt/homebrew/bin/claude");
       },
       [](const Fixture& f) { return f.tmp.Sub("p1/claude"); }},
      {"a folder named like the engine is passed over", "claude",
       [](Fixture& f) {
         testkit::MakeDir(f.home + "/.local/bin/claude", 0755);
         Executable(f.home + "/.npm-global/bin/claude");
       },
       [](const Fixture& f) { return f.home + "/.npm-global/bin/claude"; }},
      {"a file without an execute bit is passed over", "codex",
       [](Fixture& f) {
         f.path = f.tmp.Sub("p1");
         testkit::WriteText(f.tmp.Sub("p1/codex"), "#!/bin/sh\n", 0644);
         Executable(f.root + "/usr/bin/codex");
       },
       [](const Fixture& f) { return f.root + "/usr/bin/codex"; }},
      {"a link is answered as the link, not its target", "claude",
       [](Fixture& f) {
         Executable(f.tmp.Sub("store/claude-real"));
         testkit::MakeDir(f.home + "/.local/bin");
         testkit::MakeSymlink(f.tmp.Sub("store/claude-real"), f.home + "/.local/bin/claude");
       },
       [](const Fixture& f) { return f.home + "/.local/bin/claude"; }},
      {"a dangling link is passed over", "claude",
       [](Fixture& f) {
         testkit::MakeDir(f.home + "/.local/bin");
         testkit::MakeSymlink(f.tmp.Sub("gone"), f.home + "/.local/bin/claude");
         Executable(f.home + "/.bun/bin/claude");
       },
       [](const Fixture& f) { return f.home + "/.bun/bin/claude"; }},
      {"system folders come before the later home folders", "claude",
       [](Fixture& f) {
         Executable(f.home + "/.npm-global/bin/claude");
         Executable(f.root + "/usr/local/bin/claude");
       },
       [](const Fixture& f) { return f.root + "/usr/local/bin/claude"; }},
      {"the newest nvm version wins", "codex",
       [](Fixture& f) {
         for (const char* v : {"v9.11.2", "v10.1.0", "v10.12.0", "system"}) {
           Executable(f.home + "/.nvm/versions/node/" + v + "/bin/codex");
         }
       },
       [](const Fixture& f) { return f.home + "/.nvm/versions/node/v10.12.0/bin/codex"; }},
      {"a PATH entry is joined cleanly", "codex",
       [](Fixture& f) {
         f.path = f.tmp.Sub("p1") + "//";
         Executable(f.tmp.Sub("p1/codex"));
       },
       [](const Fixture& f) { return f.tmp.Sub("p1/codex"); }},
      {"nothing anywhere", "claude", [](Fixture& f) { f.path = f.tmp.Sub("p1"); },
       [](const Fixture&) { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    EXPECT_EQ(f.sys().Find(c.engine), c.want(f));
  }
}

TEST(SysFindTest, SeesChangesAtOnce) {
  Fixture f;
  Sys s = f.sys();
  EXPECT_EQ(s.Find("codex"), "");
  Executable(f.home + "/.volta/bin/codex");
  EXPECT_EQ(s.Find("codex"), f.home + "/.volta/bin/codex");
  Executable(f.home + "/.nvm/versions/node/v22.0.1/bin/codex");
  EXPECT_EQ(s.Find("codex"), f.home + "/.volta/bin/codex");
  std::remove((f.home + "/.volta/bin/codex").c_str());
  EXPECT_EQ(s.Find("codex"), f.home + "/.nvm/versions/node/v22.0.1/bin/codex");
}

TEST(SysSearchDirsTest, PathThenTheTwelveFoldersThenNvmNewestFirst) {
  Fixture f;
  f.path = "/a::/b:/a:";
  std::string nvm = f.home + "/.nvm/versions/node/";
  for (const char* v :
       {"v9.11.2", "v10.1.0", "v10.12.0", "system", "v20", "v20.1", ".hidden", "v0.0", "v0"}) {
    testkit::MakeDir(nvm + v + "/bin");
  }
  testkit::MakeDir(nvm + "no-bin");               // no bin inside: no match
  testkit::WriteText(nvm + "a-file", "", 0755);   // not a folder: no match
  testkit::WriteText(nvm + "v99/bin", "", 0755);  // bin need not be a folder to match

  std::vector<std::string> want = {"/a", "/b", "/a"};
  for (auto& d : f.fixedDirs()) want.push_back(d);
  for (const char* v : {"v99", "v20.1", "v20", "v10.12.0", "v10.1.0", "v9.11.2", ".hidden", "v0.0",
                        "system", "v0"}) {
    want.push_back(nvm + v + "/bin");
  }
  EXPECT_THAT(f.sys().searchDirs(), ElementsAreArray(want));
}

TEST(SysSearchDirsTest, TheSystemRootDecidesTheAbsoluteFolders) {
  // The test configuration has a root of stand-ins, so no engine of the machine is ever found.
  EXPECT_EQ(Sys{}.SystemRoot, consts::kSystemRoot);
  EXPECT_FALSE(consts::kSystemRoot.empty());
  EXPECT_NE(consts::kSystemRoot, "/");

  Fixture f;
  Sys release = f.sys();
  release.SystemRoot = "";
  auto dirs = release.searchDirs();
  ASSERT_EQ(dirs.size(), 12u);
  EXPECT_THAT(std::vector<std::string>(dirs.begin() + 2, dirs.begin() + 5),
              ElementsAre("/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"));
}

TEST(SysSearchDirsTest, WithoutAHomeOnlyPathAndSystemFolders) {
  Fixture f;
  f.path = "/p";
  Sys s = f.sys();
  s.Home = "";
  EXPECT_THAT(s.searchDirs(), ElementsAre("/p", f.root + "/opt/homebrew/bin",
                                          f.root + "/usr/local/bin", f.root + "/usr/bin"));
}

TEST(SysTest, NumericDescOrdersVersionsByNumber) {
  struct Case {
    std::string a, b;
    bool a_first, b_first;
  } cases[] = {
      {"v10.12.0", "v10.1.0", true, false},
      {"v10.1.0", "v9.11.2", true, false},
      {"v10.12.0", "v9.11.2", true, false},
      {"v20.1", "v20", true, false},
      {"v1", "system", true, false},
      {"system", "v0", false, false},
      {"v0.1", "system", true, false},
      {"v1.2.3", "1.2.3", false, false},
      {"vv1", "v0", false, false},         // one "v" only: "v1" is not a number
      {"v1.x.3", "v1.0.3", false, false},  // a part with other characters counts as 0
      {"v1..2", "v1.0.2", false, false},
      {"v-1", "v0", false, false},
      {"v+2", "v0", false, false},
      {"v99999999999999999999999", "v1", false, true},  // too large to read: 0
      {"v007", "v7", false, false},
  };
  for (const auto& c : cases) {
    std::string a = "/n/" + c.a + "/bin", b = "/n/" + c.b + "/bin";
    EXPECT_EQ(numericDesc(a, b), c.a_first) << c.a << " vs " << c.b;
    EXPECT_EQ(numericDesc(b, a), c.b_first) << c.b << " vs " << c.a;
  }
}

TEST(SysTest, SplitPathDropsEmptyEntries) {
  struct Case {
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {":", {}},
      {"/usr/bin", {"/usr/bin"}},
      {"/usr/bin::/usr/bin", {"/usr/bin", "/usr/bin"}},
      {":/a:/b/:", {"/a", "/b/"}},
      {"rel:.", {"rel", "."}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitPath(c.path), c.want) << c.path;
}

TEST(SysTest, IsExecutableFollowsLinksAndNeedsAnExecuteBit) {
  testkit::TempDir t;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    bool want;
  } cases[] = {
      {"owner bit", [](const std::string& p) { testkit::WriteText(p, "", 0700); }, true},
      {"group bit", [](const std::string& p) { testkit::WriteText(p, "", 0610); }, true},
      {"other bit", [](const std::string& p) { testkit::WriteText(p, "", 0601); }, true},
      {"no bit", [](const std::string& p) { testkit::WriteText(p, "", 0666); }, false},
      {"folder", [](const std::string& p) { testkit::MakeDir(p, 0755); }, false},
      {"missing", [](const std::string&) {}, false},
      {"link to executable",
       [&](const std::string& p) {
         testkit::WriteText(p + ".target", "", 0755);
         testkit::MakeSymlink(p + ".target", p);
       },
       true},
      {"link to plain file",
       [&](const std::string& p) {
         testkit::WriteText(p + ".target", "", 0644);
         testkit::MakeSymlink(p + ".target", p);
       },
       false},
      {"link to folder",
       [&](const std::string& p) {
         testkit::MakeDir(p + ".target", 0755);
         testkit::MakeSymlink(p + ".target", p);
       },
       false},
      {"dangling link", [&](const std::string& p) { testkit::MakeSymlink(p + ".none", p); }, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string p = t.Sub("f" + std::to_string(i++));
    c.make(p);
    EXPECT_EQ(isExecutable(p), c.want) << c.name;
  }
}

TEST(SysTest, StripEnvKeepsCredentialsAndDropsEngineConfiguration) {
  struct Case {
    std::string name;
    bool dropped;
  } cases[] = {
      {"claude_config_dir", true},
      {"CLAUDE_CONFIG_DIR", true},
      {"CODEX_HOME", true},
      {"Codex_Home", true},
      {"CLAUDE_", true},
      {"CLAUDECODE", true},
      {"claudecode", true},
      {"CLAUDECODE_X", false},
      {"PELMORA_RUN_TOKEN", true},
      {"pelmora_run_token", true},
      {"PATH", true},
      {"Path", true},
      {"PATHEXT", false},
      {"HOME", false},
      {"ANTHROPIC_API_KEY", false},
      {"XCLAUDE_CONFIG", false},
      {"CLAUDE_CODE_OAUTH_TOKEN", false},
      {"claude_code_oauth_token", false},
      {"CLAUDE_CODE_OAUTH_REFRESH_TOKEN", false},
      {"CLAUDE_CODE_OAUTH_SCOPES", false},
      {"CLAUDE_CODE_API_KEY_HELPER_TTL_MS", false},
      {"CLAUDE_CODE_USE_BEDROCK", false},
      {"CLAUDE_CODE_USE_VERTEX", false},
      {"CLAUDE_CODE_USE_FOUNDRY", false},
      {"CLAUDE_CODE_USE_MANTLE", false},
      {"CLAUDE_CODE_USE_ANTHROPIC_AWS", false},
      {"CLAUDE_CODE_SKIP_BEDROCK_AUTH", false},
      {"CLAUDE_CODE_SKIP_VERTEX_AUTH", false},
      {"CLAUDE_CODE_SKIP_FOUNDRY_AUTH", false},
      {"CLAUDE_CODE_SKIP_MANTLE_AUTH", false},
      {"CLAUDE_CODE_SKIP_ANTHROPIC_AWS_AUTH", false},
      {"CLAUDE_CODE_SKIP_AWS_CRED_CACHE", false},
      {"CODEX_API_KEY", false},
      {"codex_access_token", false},
      {"CODEX_CA_CERTIFICATE", false},
      {"CLAUDE_CODE_OAUTH_TOKEN_X", true},
      {"CODEX_API_KEYS", true},
  };
  for (const auto& c : cases) EXPECT_EQ(stripEnv(c.name), c.dropped) << c.name;
}

TEST(SysChildEnvTest, FiltersTheEnvironmentThenPathThenExtras) {
  Fixture f;
  f.path = "/p1:/p2";
  f.environ = {"HOME=/h",
               "=C:=x",
               "NOEQUALS",
               "=",
               "PATH=/old",
               "Path=/mixed",
               "claude_config_dir=/c",
               "CLAUDE_CODE_OAUTH_TOKEN=t",
               "CLAUDECODE=1",
               "CLAUDECODE_X=2",
               "PELMORA_RUN_TOKEN=inherited",
               "CODEX_HOME=/old-codex",
               "codex_api_key=k",
               "EMPTY=",
               "FOO=a=b"};
  auto env = f.sys().ChildEnv("/opt/tools/codex", {"CODEX_HOME=/x", "PELMORA_RUN_TOKEN=run"});

  std::string path = "PATH=/opt/tools:/p1:/p2";
  for (auto& d : f.fixedDirs()) path += ":" + d;
  EXPECT_THAT(
      env, ElementsAre("HOME=/h", "CLAUDE_CODE_OAUTH_TOKEN=t", "CLAUDECODE_X=2", "codex_api_key=k",
                       "EMPTY=", "FOO=a=b", path, "CODEX_HOME=/x", "PELMORA_RUN_TOKEN=run"));
  // Only the caller's run token reaches the engine.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.starts_with("PELMORA_RUN_TOKEN="); }),
            1);
}

TEST(SysChildEnvTest, EveryFolderOnceAtItsFirstPlace) {
  Fixture f;
  f.path = "/usr/bin::/usr/bin";
  testkit::MakeDir(f.home + "/.nvm/versions/node/v1/bin");
  Sys s = f.sys();
  s.SystemRoot = "";  // the real /usr/bin among the fixed folders; nothing there is looked at
  auto dirs = s.searchDirs();
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), "/usr/bin"), 3);

  std::string rest = f.home + "/.local/bin:" + f.home +
                     "/.claude/local:/opt/homebrew/bin:" + "/usr/local/bin:" + f.home +
                     "/.npm-global/bin:" + f.home + "/.bun/bin:" + f.home +
                     "/.volta/bin:" + f.home + "/.asdf/shims:" + f.home +
                     "/.local/share/mise/shims:" + f.home + "/Library/pnpm:" + f.home +
                     "/.local/share/pnpm:" + f.home + "/.nvm/versions/node/v1/bin";
  EXPECT_THAT(s.ChildEnv("/opt/x/codex"), ElementsAre("PATH=/opt/x:/usr/bin:" + rest));
  EXPECT_THAT(s.ChildEnv("/usr/bin/codex"), ElementsAre("PATH=/usr/bin:" + rest));
  // The engine's own folder first, also when it is a later search folder.
  EXPECT_THAT(s.ChildEnv(f.home + "/.bun/bin/codex")[0],
              StartsWith("PATH=" + f.home + "/.bun/bin:/usr/bin:" + f.home + "/.local/bin:"));
}

TEST(SysChildEnvTest, ALinkedEngineRunsWithItsLinksFolderFirst) {
  Fixture f;
  f.path = "/p";
  Executable(f.tmp.Sub("store/claude-real"));
  testkit::MakeDir(f.home + "/.local/bin");
  testkit::MakeSymlink(f.tmp.Sub("store/claude-real"), f.home + "/.local/bin/claude");
  Sys s = f.sys();
  std::string exe = s.Find("claude");
  ASSERT_EQ(exe, f.home + "/.local/bin/claude");
  auto env = s.ChildEnv(exe, {"CLAUDE_CONFIG_DIR=/cfg"});
  ASSERT_EQ(env.size(), 2u);
  EXPECT_THAT(env[0],
              StartsWith("PATH=" + f.home + "/.local/bin:/p:" + f.home + "/.claude/local:"));
  EXPECT_EQ(env[1], "CLAUDE_CONFIG_DIR=/cfg");
}

TEST(SysTest, StartUsesTheGivenStarter) {
  std::vector<std::string> started;
  Sys s;
  s.Spawn = [&](const Cmd& c) -> base::Result<std::shared_ptr<Proc>> {
    started.push_back(c.Path);
    return base::Fail("refused");
  };
  auto p = s.start(Cmd{.Path = "/x/claude"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "refused");
  EXPECT_FALSE(s.starter()(Cmd{.Path = "/x/codex"}));
  EXPECT_THAT(started, ElementsAre("/x/claude", "/x/codex"));

  // Without one, the standard starter.
  Sys plain;
  auto missing = plain.start(Cmd{.Path = "/nonexistent/claude"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "fork/exec /nonexistent/claude: no such file or directory");
}

}  // namespace
}  // namespace pelmora::agent
