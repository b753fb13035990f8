#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/task_group.h"
#include "internal/proc/proc.h"
#include "internal/proc/test_child.h"

namespace pelmora::proc {
namespace {

using namespace std::chrono_literals;
using testing::ChildSpec;
using testing::StartOrDie;

// Several threads start children at once, each holding pipes open while the others spawn; no
// child may see a descriptor that belongs to another (nor one of the ledger's writes). Every
// child is in the ledger until it has been reaped, so the ledger ends empty.
TEST(ConcurrencyTest, SpawnsFromManyThreadsLeakNoDescriptors) {
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  testing::TempDir dir;
  const std::string ledgerFile = dir.Path() + "/children.json";
  Ledger::Use use(Ledger::Open(ledgerFile));
  const Leftover how{"command", SIGTERM, 1s};
  std::atomic<int> bad{0};
  base::TaskGroup tasks;
  for (int t = 0; t < kThreads; ++t) {
    tasks.Go([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if ((t + i) % 2 == 0) {
          Spec spec = ChildSpec({"print-fds", "echo"});
          spec.input = Input::kPipe;
          spec.group = Group(i % 3);  // every kind: kInherit, kOwnGroup, kOwnSession
          spec.leftover = how;
          auto child = StartOrDie(spec);
          std::string first;
          child->ReadLines({}, 0, [&](std::string_view l) {
            first = l;
            child->StopReading();
          });
          if (first != "0 1 2") bad++;
          child->CloseInput();
          if (!child->Wait().Success()) bad++;
        } else {
          Spec spec = ChildSpec({"print-fds", "echo"});
          spec.input = Input::kText;
          spec.input_text = "x";
          spec.err = Output::kMerge;
          spec.leftover = how;
          auto r = proc::Run(spec);
          if (!r || r->out != "0 1 2\nx" || !r->status.Success()) bad++;
        }
      }
    });
  }
  tasks.Wait();
  EXPECT_EQ(bad.load(), 0);
  std::ifstream f(ledgerFile);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}),
            R"({"boot":")" + BootID() + R"(","children":[]})");
}

TEST(ConcurrencyTest, ManyWaitersOneReap) {
  Spec spec = ChildSpec({"say", "ready", "sleep-forever"});
  spec.group = Group::kOwnGroup;
  auto child = StartOrDie(spec);
  testing::ReadUntil(*child, "ready\n");
  std::vector<std::string> texts(6);
  base::TaskGroup tasks;
  for (size_t i = 0; i < texts.size(); ++i) {
    tasks.Go([&, i] {
      switch (i % 3) {
        case 0:
          texts[i] = child->Wait().Text();
          break;
        case 1:
          while (!child->Exited()) std::this_thread::sleep_for(1ms);
          texts[i] = child->Wait().Text();
          break;
        default:
          for (;;) {
            if (auto st = child->WaitFor(5ms)) {
              texts[i] = st->Text();
              break;
            }
            child->Signal(SIGUSR2);  // may race with the reap: never reaches anyone else
          }
      }
    });
  }
  std::this_thread::sleep_for(20ms);
  child->Signal(SIGUSR1);
  tasks.Wait();
  for (const auto& t : texts) {
    EXPECT_TRUE(t == "signal: user defined signal 1" || t == "signal: user defined signal 2") << t;
    EXPECT_EQ(t, texts[0]);
  }
}

TEST(ConcurrencyTest, StopReadingWhileOutputFlows) {
  auto child = StartOrDie(ChildSpec({"out", "1000000000000", "err", "1000000000000"}));
  std::atomic<size_t> out_bytes{0}, err_bytes{0};
  ReadEnd out_end{}, err_end{};
  base::TaskGroup tasks;
  tasks.Go(
      [&] { out_end = child->ReadStdout({}, [&](std::string_view s) { out_bytes += s.size(); }); });
  tasks.Go(
      [&] { err_end = child->ReadStderr({}, [&](std::string_view s) { err_bytes += s.size(); }); });
  while (out_bytes.load() < (1u << 20)) std::this_thread::sleep_for(1ms);
  child->StopReading();
  tasks.Wait();
  EXPECT_EQ(out_end, ReadEnd::kStopped);
  EXPECT_EQ(err_end, ReadEnd::kStopped);
  // Destroying it kills the child that is still writing.
  child.reset();
}

TEST(ConcurrencyTest, ContextsEndingFromOtherThreads) {
  base::TaskGroup tasks;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    tasks.Go([&, t] {
      for (int i = 0; i < 5; ++i) {
        RunOptions opts;
        auto [ctx, cancel] =
            base::WithTimeout(base::Context::Background(), 20ms * (1 + (i + t) % 3));
        opts.ctx = ctx;
        auto r = proc::Run(ChildSpec({"sleep-forever"}), opts);
        cancel();
        // On a busy machine the time can run out before Run looks: then it starts nothing.
        const bool refused = !r && base::Is(r.error(), base::kDeadlineExceeded);
        if (!refused && (!r || !r->cancelled || r->status.Text() != "signal: terminated")) bad++;

        auto child = StartOrDie(ChildSpec({"sleep-forever"}));
        auto [rctx, rcancel] = base::WithTimeout(base::Context::Background(), 10ms);
        if (child->ReadLines(rctx, 0, [](std::string_view) {}) != ReadEnd::kCancelled) bad++;
        rcancel();
      }
    });
  }
  tasks.Wait();
  EXPECT_EQ(bad.load(), 0);
}

// Writes from several threads reach the child whole, one after another.
TEST(ConcurrencyTest, InputWritesNeverInterleave) {
  Spec spec = ChildSpec({"echo"});
  spec.input = Input::kPipe;
  auto child = StartOrDie(spec);
  constexpr int kWriters = 4;
  constexpr int kMessages = 20;
  constexpr size_t kSize = 100'000;  // far above the size the kernel writes atomically
  base::TaskGroup tasks;
  for (int w = 0; w < kWriters; ++w) {
    tasks.Go([&, w] {
      std::string msg(kSize, static_cast<char>('a' + w));
      msg.back() = '\n';
      for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(child->WriteInput(msg));
    });
  }
  std::map<char, int> seen;
  int torn = 0;
  std::thread closer([&] {
    tasks.Wait();
    child->CloseInput();
  });
  EXPECT_EQ(child->ReadLines({}, 1 << 20,
                             [&](std::string_view l) {
                               if (l.size() != kSize - 1 ||
                                   l.find_first_not_of(l[0]) != std::string_view::npos) {
                                 ++torn;
                               } else {
                                 seen[l[0]]++;
                               }
                             }),
            ReadEnd::kEof);
  closer.join();
  EXPECT_EQ(torn, 0);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(seen[static_cast<char>('a' + w)], kMessages);
}

}  // namespace
}  // namespace pelmora::proc
