#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/state/log.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::state {
namespace {

TEST(LogConcurrencyTest, LinesFromManyThreadsNeitherInterleaveNorGetLost) {
  testkit::TempDir dir;
  LogGuard guard;
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        guard.log(dir.path(), "t" + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = testkit::Lines(testkit::ReadText(dir.Sub("update.log")).value_or(""));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> seen;
  for (const auto& l : lines) seen.insert(l.substr(l.find(' ') + 1));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(LogConcurrencyTest, NoWriterRecreatesTheFolderOnceRemovalReturns) {
  testkit::TempDir dir;
  std::string app = dir.Sub("App");
  LogGuard guard;
  guard.log(app, "first");
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      while (!stop.load()) {
        guard.log(app, "busy");
        written.fetch_add(1);
      }
    });
  }
  // Let the writers get going before the removal.
  while (written.load() < 30) std::this_thread::yield();
  ASSERT_TRUE(guard.removeDataDir(app));
  EXPECT_FALSE(testkit::PathExists(app));
  int after = written.load();
  while (written.load() < after + 30) std::this_thread::yield();
  stop.store(true);
  for (auto& th : writers) th.join();
  EXPECT_FALSE(testkit::PathExists(app));
}

}  // namespace
}  // namespace pelmora::state
