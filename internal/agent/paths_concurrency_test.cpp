#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/instructions.h"
#include "internal/agent/paths.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::agent {
namespace {

using ::testing::ElementsAre;

// Runs fn(i) on n threads at once.
template <class Fn>
void OnThreads(int n, Fn fn) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      fn(i);
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
}

TEST(PathsConcurrencyTest, RunsEnsuringTheSameContentAllSucceed) {
  for (int round = 0; round < 20; ++round) {
    testkit::TempDir t;
    Paths p = NewPaths(t.Sub("app"));
    std::atomic<int> failures{0};
    OnThreads(6, [&](int) {
      for (int i = 0; i < 5; ++i) {
        if (!p.Ensure("https://api.pelmora.test/mcp")) failures.fetch_add(1);
      }
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(testkit::ReadText(p.Prompt), std::string(kRunInstructions));
    EXPECT_EQ(testkit::ReadText(p.MCP), mcpJSON("https://api.pelmora.test/mcp"));
    // No temporary file is left behind.
    EXPECT_THAT(testkit::ListDir(p.Root),
                ElementsAre("claude", "codex", "mcp.json", "prompts", "work"));
    EXPECT_THAT(testkit::ListDir(p.promptsDir()), ElementsAre("claude.md"));
  }
}

TEST(PathsConcurrencyTest, ASweepDuringRunsLeavesTheirRemovalsSucceeding) {
  testkit::TempDir t;
  Paths p = NewPaths(t.path());
  ASSERT_TRUE(p.Ensure("https://api.pelmora.test/mcp"));
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done.load()) {
      if (!p.SweepRunPrompts()) failures.fetch_add(1);
    }
  });
  OnThreads(3, [&](int) {
    for (int i = 0; i < 50; ++i) {
      RunPrompt r = writeRunPrompt("memo", tempFile, p);
      // The sweep may take the file before it is even written; creating it never fails.
      if (r.Path.empty()) failures.fetch_add(1);
      if (!removeRunPrompt(r.Path)) failures.fetch_add(1);
    }
  });
  done.store(true);
  sweeper.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_THAT(testkit::ListDir(p.promptsDir()), ElementsAre("claude.md"));
}

}  // namespace
}  // namespace pelmora::agent
