// A stand-in for `run` in a burst: it keeps a ledger and starts eight commands at once, each
// leading a session (half of them with a job in it), and then waits to be killed.
//   ledger_burst_run <ledger file> <child program> <tag>
// Every command gets the argument "tag <tag>", so the test can find them.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/proc/ledger.h"
#include "internal/proc/proc.h"

int main(int argc, char** argv) {
  using namespace pelmora::proc;
  if (argc != 4) return 2;
  auto ledger = Ledger::Open(argv[1]);
  Ledger::Use use(ledger);
  std::mutex mu;
  std::vector<std::unique_ptr<Child>> children;
  std::vector<std::thread> starts;
  for (int i = 0; i < 8; ++i) {
    starts.emplace_back([&, i] {
      Spec s;
      s.path = argv[2];
      s.args = {"tag", argv[3]};
      if (i < 4) {
        // A background job: a shell that started a job of its own in its session.
        s.args.insert(s.args.end(), {"grandchild", "group", "600000"});
      }
      s.args.push_back("sleep-forever");
      // Nobody reads them: a child writing to the dead run's pipe would end by itself, which
      // is not what this test is about.
      s.out = Output::kNull;
      s.err = Output::kNull;
      s.group = Group::kOwnSession;
      s.leftover = Leftover{"command", SIGTERM, std::chrono::seconds(3)};
      auto c = Child::Start(s);
      if (!c) return;
      std::lock_guard lk(mu);
      children.push_back(std::move(*c));
    });
  }
  for (auto& t : starts) t.join();
  for (;;) ::pause();
}
