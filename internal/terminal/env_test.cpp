#include "internal/terminal/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "internal/consts/consts.h"
#include "internal/fsx/fsx.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::terminal {
namespace {

using namespace std::chrono_literals;

const std::string kB = "\n__PELMORA_ENV_BEGIN__\n";
const std::string kE = "__PELMORA_ENV_END__\n";

TEST(ParseEnv, Table) {
  using std::string_literals::operator""s;
  struct Case {
    std::string name;
    std::string in;
    std::optional<EnvList> want;
  } cases[] = {
      {"greeting before the marker is ignored", "Welcome!\nA=1" + kB + "A=1\nB=2\n" + kE,
       EnvList{"A=1", "B=2"}},
      {"multi-line value, line form", kB + "A=1\nMSG=one\ntwo\n\nthree\nB=2\n" + kE,
       EnvList{"A=1", "MSG=one\ntwo\n\nthree", "B=2"}},
      {"last value does not end with a line break", kB + "A=x\ny\n" + kE, EnvList{"A=x\ny"}},
      {"a name with a blank does not start an entry", kB + "A=1\nnot a=name\n" + kE,
       EnvList{"A=1\nnot a=name"}},
      {"NUL form", kB + "A=1\0MSG=a\nb\0PWD=/x\0_=/bin/env\0"s + kE, EnvList{"A=1", "MSG=a\nb"}},
      {"probe's own PWD, OLDPWD, SHLVL and _ dropped",
       kB + "PWD=/p\nOLDPWD=/o\nSHLVL=2\n_=/usr/bin/env\nPATH=/bin\n" + kE, EnvList{"PATH=/bin"}},
      {"no begin marker", "A=1\n" + kE, std::nullopt},
      {"no end marker", kB + "A=1\n", std::nullopt},
      {"nothing kept", kB + "PWD=/x\n" + kE, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseEnv(c.in), c.want) << c.name;
}

TEST(Scrub, SecretsInAnyCaseGoAndTermIsDumb) {
  EnvList in{"PATH=/bin",
             "PELMORA_RUN_TOKEN=t",
             "pelmora_updater_lang=ko",
             "AGENT_DESKTOP_HOME=/h",
             "agent_desktop_session=s",
             "QUORBANE_X=1",
             "TERM=xterm-256color",
             "term=vt100",
             "NO_COLOR=0",
             "PELMORAX=kept",
             "=weird"};
  EXPECT_EQ(Scrub(in),
            (EnvList{"PATH=/bin", "PELMORAX=kept", "=weird", "TERM=dumb", "NO_COLOR=1"}));
  EXPECT_EQ(dropSecrets({"A=1", "Pelmora_X=2", "TERM=x"}), (EnvList{"A=1", "TERM=x"}));
}

TEST(CmdEnv, PwdIsTheWorkingFolderAndLast) {
  EnvList got = cmdEnv({"PWD=/old", "A=1", "pwd=/lower"}, "/work");
  EXPECT_EQ(got, (EnvList{"A=1", "pwd=/lower", "TERM=dumb", "NO_COLOR=1", "PWD=/work"}));
}

// A shell whose start-up hangs: every start is counted in a file.
class HangingShell : public testing::Test {
 protected:
  void SetUp() override {
    script = dir.Sub("hang.sh");
    count = dir.Sub("starts");
    ASSERT_TRUE(fsx::WriteFile(script,
                               "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$2\" >> " + count +
                                   "\nprintf 'noise\\n'\nexec sleep 30\n",
                               0755));
  }
  testkit::TempDir dir;
  std::string script, count;
};

TEST_F(HangingShell, BothProbesEndAndTheOwnEnvironmentIsUsedAndKept) {
  EnvCache cache({.sh = Shell{.Path = script, .Args = {"-c"}},
                  .base = {"PATH=/bin", "PELMORA_RUN_TOKEN=secret", "TERM=xterm"},
                  .readTimeout = 300ms,
                  .pipe = 300ms});
  auto t0 = base::SteadyClock::now();
  EnvList got = cache.Env(base::Context::Background());
  EXPECT_LT(base::SteadyClock::now() - t0, 5s);
  EXPECT_EQ(got, (EnvList{"PATH=/bin", "TERM=dumb", "NO_COLOR=1"}));
  auto starts = fsx::ReadFile(count, 4096).value();
  EXPECT_EQ(starts, "-l -i\n-l -c\n");

  // Kept: the next call does not probe again.
  EXPECT_EQ(cache.Env(base::Context::Background()), got);
  EXPECT_EQ(fsx::ReadFile(count, 4096).value(), starts);
}

TEST_F(HangingShell, NothingIsKeptWhenTheContextEnded) {
  EnvCache cache({.sh = Shell{.Path = script, .Args = {"-c"}},
                  .base = {"A=1"},
                  .readTimeout = 300ms,
                  .pipe = 300ms});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(cache.Env(ctx), (EnvList{"A=1", "TERM=dumb", "NO_COLOR=1"}));
  (void)cache.Env(base::Context::Background());
  auto starts = fsx::ReadFile(count, 4096).value();
  // Nothing was kept from the cancelled call: the next one probed with both forms.
  EXPECT_TRUE(starts.ends_with("-l -i\n-l -c\n")) << starts;
}

TEST(EnvCacheZsh, TheLoginShellAnswersItsEnvironment) {
  testkit::TempDir home;
  ASSERT_TRUE(fsx::WriteFile(home.Sub(".zprofile"),
                             "echo greeting\nexport FROM_PROFILE='a\nb'\n"
                             "export PELMORA_RUN_TOKEN=leak\n",
                             0644));
  EnvCache cache({.sh = Shell{.Path = consts::Tools().zsh, .Args = {"-c"}},
                  .base = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "ZDOTDIR=" + home.path()}});
  EnvList got = cache.Env(base::Context::Background());
  EXPECT_NE(std::ranges::find(got, "FROM_PROFILE=a\nb"), got.end());
  for (const auto& e : got) {
    EXPECT_FALSE(e.starts_with("PELMORA_")) << e;
    EXPECT_FALSE(e.starts_with("SHLVL=")) << e;
  }
  EXPECT_EQ(got.back(), "NO_COLOR=1");
}

}  // namespace
}  // namespace pelmora::terminal
