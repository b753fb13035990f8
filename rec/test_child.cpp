// Test-only: a small program around the stop signal and the output routine, run by
// stop_signal_signals_test.cpp, which sends it real signals. Its first argument names the
// scenario; it reports through output lines. "ready" is always printed from the running main
// loop, so a signal sent on it finds the program waiting in its loop rather than still setting
// up (a thread sanitizer holds back a signal that lands in the middle of installing a handler).
#include <signal.h>

#include <memory>
#include <string>
#include <thread>

#include "internal/base/task_group.h"
#include "internal/testkit/wait.h"
#include "rec/main_loop.h"
#include "rec/output.h"
#include "rec/stop_signal.h"

namespace pelmora::rec {
namespace {

void report(const char* event, const StopSignal& stop) {
  emit({{"event", event}, {"why", stop.why()}, {"signaled", stop.signaled()}});
}

int run(const std::string& scenario) {
  if (scenario == "die") {
    die(7, "bad thing", {{"event", "not error"}, {"error", "not the code"}, {"k", 1}});
  }
  if (scenario == "default") {
    // No stop signal yet: the signals keep their default effect.
    emit({{"event", "ready"}});
    for (;;) ::pause();
  }

  MainLoop loop;
  base::TaskGroup tasks;
  auto stop = StopSignal::Make(loop);
  // Registered after the stop signal's sources, so it runs after them for the same delivery.
  MainLoop::SignalSource observer;

  if (scenario == "sleepers") {
    auto woke = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 2; ++i) {
      tasks.Go([stop, woke] {
        stop->sleep(3600);
        if (++*woke == 2) report("woke", *stop);
      });
    }
    tasks.Go([stop, &loop] {
      testkit::Eventually([&] { return stop->sleepersForTesting() == 2; });
      loop.Post([] { emit({{"event", "ready"}}); });
    });
    observer = loop.WatchSignal(SIGINT, [stop, &loop] {
      report("after", *stop);
      loop.Quit();
    });
  } else if (scenario == "wait") {
    tasks.Go([stop, &loop] {
      stop->wait(0.05);
      loop.Post([] { emit({{"event", "ready"}}); });
    });
    observer = loop.WatchSignal(SIGINT, [stop, &loop] {
      report("after", *stop);
      loop.Quit();
    });
  } else if (scenario == "wait0") {
    tasks.Go([stop, &loop] {
      stop->wait(0);
      loop.Quit();
    });
  } else if (scenario == "signal-then-wait0") {
    observer = loop.WatchSignal(SIGINT, [stop, &loop] {
      stop->wait(0);
      loop.Quit();
    });
    loop.Post([] { emit({{"event", "ready"}}); });
  } else {
    return 2;
  }
  loop.Run();
  return 0;
}

}  // namespace
}  // namespace pelmora::rec

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  return pelmora::rec::run(argv[1]);
}
