// The engines' output: split into lines as a run reads it, and each line read by the Claude
// Code and Codex parsers, in place (as the run hands lines over) and from a copy, which must
// agree; with the other readers of engine output (app-server messages, `auth status`, version
// lines, the sandbox self-test's verdict).
//
// The first byte picks the sizes of the reads; the rest is the output.

#include "internal/agent/lines.h"

#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/agent/app_server.h"
#include "internal/agent/checker.h"
#include "internal/agent/claude_parser.h"
#include "internal/agent/codex_parser.h"
#include "internal/agent/probe.h"
#include "internal/agent/sys.h"

using namespace pelmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t read = 1 + data[0] * 37;  // 1 to 9436 bytes a read
  const std::string_view output = fuzz::Text(data + 1, size - 1);

  agent::claudeParser claude("ko");
  agent::claudeParser claudeCopy("ko");
  agent::codexParser codex("en");
  agent::codexParser codexCopy("en");
  std::vector<std::string> lines;
  std::string joined;
  auto take = [&](std::string_view line) {
    if (line.empty()) fuzz::Broken("an empty line was handed on");
    joined.append(line);
    lines.emplace_back(line);
    const std::string copy(line);
    if (claude.linePadded(line) != claudeCopy.line(copy)) {
      fuzz::Broken("Claude's parser reads a line in place differently", copy);
    }
    if (codex.linePadded(line) != codexCopy.line(copy)) {
      fuzz::Broken("Codex's parser reads a line in place differently", copy);
    }
    (void)base::json::Decode<agent::rpcMsg>(line);
  };
  agent::LineSplitter splitter;
  for (size_t at = 0; at < output.size(); at += read) {
    splitter.Feed(output.substr(at, read), take);
  }
  splitter.Finish(take);
  if (joined != output) fuzz::Broken("the lines are not the output");

  (void)agent::claudeLoggedIn(output, 0);
  (void)agent::claudeLoggedIn(output, 1);
  const std::string version = agent::parseVersion(output);
  if (!version.empty() && output.find(version) == std::string_view::npos) {
    fuzz::Broken("a version that is not in the output", version);
  }
  (void)agent::judgeProbe(lines, "canary-7f3a");
  return 0;
}

void pelmora::fuzz::Generated(const Run& run) {
  // Lines longer than a read of the splitter, one of them cut off at the end.
  const std::string text(200000, 'a');
  run("\x07" + std::string(R"({"type":"assistant","message":{"content":[{"type":"text","text":")") +
      text + "\"}]}}\n" + text);
}
