#include "cmd/pelmora-app/signal_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace pelmora::cmd {
namespace {

// Starts as the program does, but where no descriptor can be opened, so the watch cannot be
// set up; then asks itself to terminate. Everything else is made and used once before the limit,
// so that only the watch meets it.
void terminateWithoutAWatch() {
  IgnoreBrokenPipes();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelFunc copy = cancel;
  (void)ctx.Done();
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_NOFILE, &none);
  SignalWatch watch(copy);
  ::kill(::getpid(), SIGTERM);
  ::_exit(ctx.Done() ? 2 : 1);
}

TEST(SignalWatchDeathTest, WithoutAWatchSignalsStillEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(terminateWithoutAWatch(), ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace pelmora::cmd
