#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "internal/proc/proc.h"

namespace pelmora::proc {
namespace {

ExitStatus Exit(int code) { return {.exited = true, .code = code}; }
ExitStatus Killed(int sig, bool core = false) {
  return {.exited = false, .code = -1, .signal = sig, .core_dumped = core};
}

TEST(ExitStatusTest, TextIsGoWording) {
  struct Case {
    ExitStatus st;
    std::string text;
  } cases[] = {
      {Exit(0), "exit status 0"},
      {Exit(3), "exit status 3"},
      {Exit(255), "exit status 255"},
      {Killed(SIGTERM), "signal: terminated"},
      {Killed(SIGINT), "signal: interrupt"},
      {Killed(SIGKILL), "signal: killed"},
      {Killed(SIGHUP), "signal: hangup"},
      {Killed(SIGPIPE), "signal: broken pipe"},
      {Killed(SIGABRT), "signal: abort trap"},
      {Killed(SIGUSR1), "signal: user defined signal 1"},
      {Killed(SIGSEGV, true), "signal: segmentation fault (core dumped)"},
      {Killed(SIGRTMIN + 3), "signal: signal " + std::to_string(SIGRTMIN + 3)},
      {ExitStatus{}, "exit status unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.st.Text(), c.text);
}

TEST(ExitStatusTest, OnlyExitZeroIsSuccess) {
  EXPECT_TRUE(Exit(0).Success());
  EXPECT_FALSE(Exit(1).Success());
  EXPECT_FALSE(Killed(SIGTERM).Success());
  EXPECT_FALSE(ExitStatus{}.Success());
}

}  // namespace
}  // namespace pelmora::proc
