// The automation engine client: one tool call through the stand-in engine (a process on the
// other side of two pipes), and the reading of engine output lines: a typical small answer,
// and a screenshot answer of 5 MiB and of 20 MiB in one line.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/json.h"
#include "internal/desktop/engine.h"
#include "internal/testkit/desktop_standins.h"
#include "internal/testkit/temp_dir.h"

namespace {

namespace desktop = pelmora::desktop;
namespace testkit = pelmora::testkit;
using namespace std::chrono_literals;

// A response line as the engine writes it for a screenshot: one image item whose data is
// `size` bytes of Base64.
std::string screenshotLine(size_t size) {
  std::string line = R"({"jsonrpc":"2.0","id":42,"result":{"content":[{"type":"text","text":)"
                     R"("{\"data\":{\"app\":\"Notes\",\"snapshot_id\":\"s1\"}}"},)"
                     R"({"type":"image","data":")";
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t start = line.size();
  line.resize(start + size);
  for (size_t i = 0; i < size; ++i) line[start + i] = alphabet[(i * 7 + i / 64) % 64];
  line += R"(","mimeType":"image/png"}],"isError":false}})";
  return line;
}

// What the reader does with one line: the response with its raw result and its tool result.
void decodeAnswer(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto msg = desktop::decodeLine(line);
    if (!msg || !msg->tool) state.SkipWithError("line did not decode");
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_DecodeSmallAnswer(benchmark::State& state) {
  const std::string line = R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":)"
                           R"("{\"data\":{\"app\":\"Notes\",\"ok\":true}}"}],"isError":false}})";
  decodeAnswer(state, line);
}
BENCHMARK(BM_DecodeSmallAnswer);

void BM_DecodeScreenshotAnswer(benchmark::State& state) {
  decodeAnswer(state, screenshotLine(static_cast<size_t>(state.range(0)) << 20));
}
BENCHMARK(BM_DecodeScreenshotAnswer)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

// One tool call answered by the stand-in engine, which records nothing here (no stand-in
// folder), so the figure is the client, the pipes and the stand-in's own answer.
void BM_CallToolRoundTrip(benchmark::State& state) {
  testkit::TempDir tmp;
  auto e = desktop::startEngine(testkit::DesktopEngineProgram(), tmp.path(),
                                {"PELMORA_STANDIN_DIR=", "HOME="}, 20s, false);
  if (!e) {
    state.SkipWithError(e.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = (*e)->callTool("desktop_get", R"({"ref_id":"@s1:e4","property":"value"})", 20s);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  (*e)->stop();
}
BENCHMARK(BM_CallToolRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
