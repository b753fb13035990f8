// Speed of reading engine output: in-memory streams go through the line splitting a run uses
// (64 KiB reads), the reader's queue, the hiding of the run token, the engine's line parser and
// the delivery of text, as the run's reader and loop do; next to them the splitting and the
// parsers alone, which the guard is measured against. A typical turn is mostly small lines; a
// big line is one 5 MB tool result (Claude Code) or reply (Codex), read by a new reader (the
// first big line of a run) and again by the same one (a later one). Large blocks are mapped as
// the app maps them. Besides the time: minor page faults per stream (`faults`), and resident
// memory the reader holds after the stream and leaves once it is gone (`held_MB`, `left_MB`).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <string>

#include "internal/agent/claude_parser.h"
#include "internal/agent/codex_parser.h"
#include "internal/agent/lines.h"
#include "internal/agent/token_guard.h"
#include "internal/base/json.h"
#include "internal/base/memory.h"

namespace {

namespace agent = pelmora::agent;
namespace json = pelmora::base::json;

constexpr const char* kSession = "5f0c2a9e-1b7d-4c39-9a55-0d2b8f1e6c47";
// A run token of the service's form, which the engines here never print.
constexpr std::string_view kRunToken = "rt-Qm9vYmFyQmF6UXV4MTIzNDU";

const char* const kPieces[] = {
    "페이지를 ",    "열어서 ",      "장바구니에 ", "담을게요. ", "The ",  "price ",  "is ",
    "\"₩12,900\" ", "<b>today</b>", ".\n",         "다음으로 ",  "결제 ", "화면을 ", "확인합니다.",
};

// Text as a page gives it: Korean and English, quotes, tags and line breaks.
std::string PageText(size_t bytes) {
  const std::string piece =
      "상품 이름: \"무선 이어폰\" <span>₩129,000</span> & 무료 배송\n"
      "Reviews (4.8/5): great sound, long battery life\t— 후기 1,024개\n";
  std::string s;
  s.reserve(bytes + piece.size());
  while (s.size() < bytes) s += piece;
  s.resize(bytes);
  // Keep the text valid UTF-8 after the cut.
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
  return s;
}

// A JSON string as the engines write it (no HTML escapes).
std::string Quoted(std::string_view s) {
  std::string q;
  json::AppendString(q, s, {.escape_html = false});
  return q;
}

// Page text whose JSON form is about `bytes` long.
std::string PageTextEncoded(size_t bytes) {
  const size_t sample = 1 << 20;
  const double growth = static_cast<double>(Quoted(PageText(sample)).size()) / sample;
  return PageText(static_cast<size_t>(static_cast<double>(bytes) / growth));
}

std::string ClaudeDelta(std::string_view text, int n) {
  return std::string(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,)") +
         R"("delta":{"type":"text_delta","text":)" + Quoted(text) + R"(}},"session_id":")" +
         kSession + R"(","parent_tool_use_id":null,"uuid":"a3c1e2f4-0000-4000-8000-)" +
         std::to_string(100000000000 + n) + "\"}\n";
}

// One Claude Code turn with partial messages: several rounds of streamed text, a tool call and
// its result, then the end.
std::string ClaudeTurn(size_t& lines) {
  std::string s;
  lines = 0;
  auto add = [&](const std::string& line) {
    s += line;
    ++lines;
  };
  add(std::string(
          R"({"type":"system","subtype":"init","cwd":"/Users/p/Library/Application Support/Pelmora/engines/work","session_id":")") +
      kSession +
      R"(","tools":["mcp__pelmora__chrome_navigate","mcp__pelmora__chrome_read_page","mcp__pelmora__chrome_click_element","mcp__pelmora__desktop_act"],"mcp_servers":[{"name":"pelmora","status":"connected"}],"model":"claude-sonnet-4-5","permissionMode":"default"})"
      "\n");
  int n = 0;
  for (int round = 0; round < 6; ++round) {
    add(R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","content":[],"usage":{"input_tokens":3,"output_tokens":1}}},"session_id":")" +
        std::string(kSession) + "\"}\n");
    add(R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}})"
        "\n");
    for (int k = 0; k < 40; ++k, ++n) add(ClaudeDelta(kPieces[n % std::size(kPieces)], n));
    add(R"({"type":"stream_event","event":{"type":"content_block_stop","index":0}})"
        "\n");
    add(R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01A","name":"mcp__pelmora__chrome_navigate","input":{}}}})"
        "\n");
    for (int k = 0; k < 4; ++k) {
      add(R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"url\": \"https://shop.exa"}}})"
          "\n");
    }
    add(R"({"type":"stream_event","event":{"type":"content_block_stop","index":1}})"
        "\n");
    add(R"({"type":"assistant","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"페이지를 열어서 장바구니에 담을게요."},{"type":"tool_use","id":"toolu_01A","name":"mcp__pelmora__chrome_navigate","input":{"url":"https://shop.example.com/item/1234","tabId":5}}],"stop_reason":null,"usage":{"input_tokens":3,"output_tokens":60}},"session_id":")" +
        std::string(kSession) + "\"}\n");
    add(R"({"type":"stream_event","event":{"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":60}}})"
        "\n");
    add(R"({"type":"stream_event","event":{"type":"message_stop"}})"
        "\n");
    add(R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01A","type":"tool_result","content":[{"type":"text","text":)" +
        Quoted(PageText(2000)) + R"(}],"is_error":false}]},"session_id":")" + kSession + "\"}\n");
  }
  for (int k = 0; k < 30; ++k, ++n) add(ClaudeDelta(kPieces[n % std::size(kPieces)], n));
  add(R"({"type":"result","subtype":"success","is_error":false,"duration_ms":18250,"num_turns":7,"result":"장바구니에 담았습니다.","session_id":")" +
      std::string(kSession) +
      R"(","total_cost_usd":0.0412,"usage":{"input_tokens":1200,"cache_creation_input_tokens":3000,"cache_read_input_tokens":42000,"output_tokens":850}})"
      "\n");
  return s;
}

// One Codex turn: reasoning and to-do items, tool calls with their results, replies, the end.
std::string CodexTurn(size_t& lines) {
  std::string s;
  lines = 0;
  auto add = [&](const std::string& line) {
    s += line;
    ++lines;
  };
  add(R"({"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"})"
      "\n");
  add(R"({"type":"turn.started"})"
      "\n");
  int id = 0;
  for (int round = 0; round < 25; ++round) {
    std::string rid = "item_" + std::to_string(id++);
    add(R"({"type":"item.started","item":{"id":")" + rid +
        R"(","type":"reasoning","text":""}})"
        "\n");
    add(R"({"type":"item.completed","item":{"id":")" + rid +
        R"(","type":"reasoning","text":"**Checking the cart**"}})"
        "\n");
    std::string tid = "item_" + std::to_string(id++);
    const std::string call =
        R"({"id":")" + tid +
        R"(","type":"mcp_tool_call","server":"pelmora","tool":"chrome_click_element","arguments":{"label":"장바구니 담기","ref":"e42","tabId":5})";
    add(R"({"type":"item.started","item":)" + call +
        R"(,"result":null,"error":null,"status":"in_progress"}})"
        "\n");
    add(R"({"type":"item.updated","item":)" + call +
        R"(,"result":null,"error":null,"status":"in_progress"}})"
        "\n");
    add(R"({"type":"item.completed","item":)" + call +
        R"(,"result":{"content":[{"type":"text","text":"Clicked"}],"structured_content":null},"error":null,"status":"completed"}})"
        "\n");
    if (round % 5 == 4) {
      add(R"({"type":"item.completed","item":{"id":")" + std::to_string(id++) +
          R"(","type":"agent_message","text":"장바구니에 담았습니다. 다음 상품을 확인할게요."}})"
          "\n");
    }
  }
  add(R"({"type":"turn.completed","usage":{"input_tokens":24000,"cached_input_tokens":18000,"output_tokens":900}})"
      "\n");
  return s;
}

std::string ClaudeBigLine() {
  return R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01B","type":"tool_result","content":[{"type":"text","text":)" +
         Quoted(PageTextEncoded(5'000'000)) + R"(}]}]},"session_id":")" + kSession + "\"}\n";
}

std::string CodexBigLine() {
  return R"({"type":"item.completed","item":{"id":"item_9","type":"agent_message","text":)" +
         Quoted(PageTextEncoded(5'000'000)) + "}}\n";
}

// What one run's reading does around the parser, measured step by step.
enum class Path {
  kParser,   // the splitting and the parser alone
  kGuarded,  // and the token's guard: the parser's hiding in what it summarises, and the
             // delivery of every event through the hold, which hides the token last
  kRun,      // and the reader's queue: each line's outputs handed on to the run's loop
};

// One engine process's reading: the splitter (64 KiB reads, a copy each, as a read from a pipe
// is) and a parser, with what `path` adds. Made anew for each stream, it reads as the first
// lines of a run do; kept, as the later lines of the same run do.
template <class Parser, Path path>
class Reading {
 public:
  static constexpr bool kGuarded = path != Path::kParser;

  Reading() : parser_("ko", kGuarded ? kRunToken : std::string_view()), hold_(kRunToken) {}

  // Reads `stream` to its end; the number of outputs.
  size_t Pump(const std::string& stream) {
    outputs_ = 0;
    auto take = [this](std::string_view line) {
      std::vector<agent::out> outs = parser_.linePadded(line);
      if constexpr (path == Path::kRun) {
        queue_.push_back(std::move(outs));
        outs = std::move(queue_.front());
        queue_.pop_front();
      }
      deliver(outs);
    };
    for (size_t at = 0; at < stream.size();) {
      std::span<char> room = lines_.Space();
      size_t n = std::min(room.size(), stream.size() - at);
      std::memcpy(room.data(), stream.data() + at, n);
      lines_.Commit(n, take);
      at += n;
    }
    lines_.Finish(take);
    benchmark::DoNotOptimize(hold_.rest());
    return outputs_;
  }

 private:
  void deliver(std::vector<agent::out>& outs) {
    outputs_ += outs.size();
    if constexpr (kGuarded) {
      for (agent::out& o : outs) {
        if (o.event)
          hold_.pass(std::move(*o.event), [](agent::Event&& e) { benchmark::DoNotOptimize(e); });
      }
    }
    benchmark::DoNotOptimize(outs.data());
  }

  Parser parser_;
  agent::LineSplitter lines_{pelmora::base::kKeptBuffer};
  agent::tokenHold hold_;
  std::deque<std::vector<agent::out>> queue_;
  size_t outputs_ = 0;
};

long MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Resident memory of the process, in MB.
double ResidentMB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// How the stream meets its reader: a new one each time (a run's first lines), or the same one
// again and again (the later lines of one run).
enum class Reader { kNew, kKept };

template <class Parser, Path path, Reader reader = Reader::kNew>
void Run(benchmark::State& state, const std::string& stream, size_t lines, size_t want) {
  const double residentBefore = ResidentMB();
  std::optional<Reading<Parser, path>> kept;
  if constexpr (reader == Reader::kKept) {
    kept.emplace();
    kept->Pump(stream);  // the first time, which the new reader measures
  }
  const long faults = MinorFaults();
  for (auto _ : state) {
    size_t outputs = 0;
    if constexpr (reader == Reader::kKept) {
      outputs = kept->Pump(stream);
    } else {
      outputs = Reading<Parser, path>().Pump(stream);
    }
    if (outputs != want) state.SkipWithError("unexpected number of outputs");
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["faults"] = static_cast<double>(MinorFaults() - faults) / iterations;
  // What the reader holds between lines, and what is left once it is gone.
  state.counters["held_MB"] = ResidentMB() - residentBefore;
  kept.reset();
  state.counters["left_MB"] = ResidentMB() - residentBefore;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
  state.counters["stream_KB"] = static_cast<double>(stream.size()) / 1e3;
  state.counters["lines"] = static_cast<double>(lines);
}

template <Path path>
void BM_ClaudeLines(benchmark::State& state) {
  size_t lines = 0;
  const std::string stream = ClaudeTurn(lines);
  // 270 deltas, 6 tool starts, 6 tool ends, the end.
  Run<agent::claudeParser, path>(state, stream, lines, 6 * 40 + 30 + 6 + 6 + 1);
}

template <Path path>
void BM_CodexLines(benchmark::State& state) {
  size_t lines = 0;
  const std::string stream = CodexTurn(lines);
  // The session, 25 tool starts and ends, 5 replies, the end.
  Run<agent::codexParser, path>(state, stream, lines, 1 + 50 + 5 + 1);
}

template <Path path, Reader reader = Reader::kNew>
void BM_ClaudeBigLine(benchmark::State& state) {
  Run<agent::claudeParser, path, reader>(state, ClaudeBigLine(), 1, 1);
}

template <Path path, Reader reader = Reader::kNew>
void BM_CodexBigLine(benchmark::State& state) {
  Run<agent::codexParser, path, reader>(state, CodexBigLine(), 1, 1);
}

// Each stream three ways, named <stream>/<path>.
#define ENGINE_LINES(bm, unit)                                                    \
  BENCHMARK(bm<Path::kParser>)->Name(#bm "/parser_alone")->Unit(benchmark::unit); \
  BENCHMARK(bm<Path::kGuarded>)->Name(#bm "/guarded")->Unit(benchmark::unit);     \
  BENCHMARK(bm<Path::kRun>)->Name(#bm "/run")->Unit(benchmark::unit)

ENGINE_LINES(BM_ClaudeLines, kNanosecond);
ENGINE_LINES(BM_CodexLines, kNanosecond);
ENGINE_LINES(BM_ClaudeBigLine, kMillisecond);
ENGINE_LINES(BM_CodexBigLine, kMillisecond);
// A big line again on the reader of the same run.
BENCHMARK(BM_ClaudeBigLine<Path::kRun, Reader::kKept>)
    ->Name("BM_ClaudeBigLine/run_again")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodexBigLine<Path::kRun, Reader::kKept>)
    ->Name("BM_CodexBigLine/run_again")
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  pelmora::base::MapLargeBlocks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
