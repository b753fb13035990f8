// Terminal commands: a foreground command printing 100 MiB through the output copier (the
// in-memory head and tail, and the capped log that takes the whole output), and one read of a
// background job's 5 MiB log.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "internal/terminal/caplog.h"
#include "internal/terminal/env.h"
#include "internal/terminal/runner.h"
#include "internal/testkit/temp_dir.h"

namespace {

namespace terminal = pelmora::terminal;
namespace testkit = pelmora::testkit;

// Peak resident memory of this process in KiB.
long peakRssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_Foreground100MiB(benchmark::State& state) {
  testkit::TempDir dir;
  const terminal::Shell sh{.Path = "/bin/sh", .Args = {"-c"}};
  const terminal::EnvList env{"PATH=/usr/bin:/bin"};
  const terminal::RunReq req{
      .Command = "head -c 104857600 /dev/zero", .Cwd = dir.path(), .LogDir = dir.Sub("terminal")};
  const long before = peakRssKiB();
  int64_t bytes = 0;
  for (auto _ : state) {
    auto out = terminal::Run(pelmora::base::Context::Background(), sh, env, req);
    if (!out || out->ExitCode != 0 || !out->Truncated) {
      state.SkipWithError("the command failed");
      return;
    }
    bytes += int64_t{100} << 20;
  }
  state.SetBytesProcessed(bytes);
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(peakRssKiB() - before);
}
BENCHMARK(BM_Foreground100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReadSince5MiB(benchmark::State& state) {
  testkit::TempDir dir;
  auto log = terminal::capLog::create(dir.path(), "j_bench");
  if (!log) {
    state.SkipWithError("no log");
    return;
  }
  std::string piece(1 << 16, 'x');
  for (int i = 0; i < 80; i++) (*log)->Write(piece);  // exactly 5 MiB, not yet trimmed
  for (auto _ : state) {
    auto p = (*log)->readSince(0, false);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ReadSince5MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
