// The engines' output: split into lines as a run reads it, and each line read by the Claude
// Code and Codex parsers, in place (as the run hands lines over) and from a copy, which must
// agree; with the other readers of engine output (app-server messages, `auth status`, version
// lines, the sandbox self-test's verdict). And the run token's guard, for a token of the
// service's form and one taken from the output itself: no eight characters of the token are left
// together, whether the output is hidden whole or streamed in pieces, and output without them
// (and without terminal escapes, which may join pieces) goes on unchanged.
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
#include "internal/agent/token_guard.h"

using namespace pelmora;

namespace {

// Whether `text` holds eight of the token's characters together (or the whole of a shorter one).
bool holdsPiece(std::string_view text, std::string_view token) {
  const size_t n = std::min<size_t>(token.size(), agent::tokenRuns::kRun);
  for (size_t at = 0; at + n <= token.size(); ++at) {
    if (text.find(token.substr(at, n)) != std::string_view::npos) return true;
  }
  return false;
}

// The guard's properties for one token. The marker's own characters could make a piece with
// the token's: such a token is left out.
void guard(std::string_view output, std::string_view token, size_t read) {
  if (token.empty() || token.find_first_of("<>") != std::string_view::npos ||
      std::string_view("token").find(token) != std::string_view::npos) {
    return;
  }
  const std::string hidden = agent::hideToken(output, token);
  if (holdsPiece(hidden, token)) fuzz::Broken("a piece of the token was left", token);
  // A terminal escape between pieces of the token joins them (a detail drops it); text without
  // one is left alone when it holds no piece.
  const bool innocent = !holdsPiece(output, token) && output.find('\x1b') == std::string_view::npos;
  if (innocent && hidden != output) fuzz::Broken("text without the token was changed", token);

  agent::tokenHold hold(token);
  std::string streamed;
  auto add = [&](const agent::Event& ev) { streamed += ev.Text; };
  for (size_t at = 0; at < output.size(); at += read) {
    hold.pass({.Type = "text_delta", .Text = std::string(output.substr(at, read))}, add);
  }
  if (auto rest = hold.rest()) add(*rest);
  if (holdsPiece(streamed, token)) fuzz::Broken("a piece of the token was streamed", token);
  if (innocent && streamed != output) fuzz::Broken("streamed text was changed", token);
}

}  // namespace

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

  guard(output, "rt-Qm9vYmFyQmF6UXV4MTIzNDU", read);
  guard(output, output.substr(0, std::min<size_t>(output.size(), 4 + data[0] % 29)), read);
  return 0;
}

void pelmora::fuzz::Generated(const Run& run) {
  // Lines longer than a read of the splitter, one of them cut off at the end.
  const std::string text(200000, 'a');
  run("\x07" + std::string(R"({"type":"assistant","message":{"content":[{"type":"text","text":")") +
      text + "\"}]}}\n" + text);
}
