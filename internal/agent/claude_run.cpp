// A Claude Code turn: its command line, session, the person's standing note and the retries.

#include <string>
#include <vector>

#include "internal/agent/claude_parser.h"
#include "internal/agent/images.h"
#include "internal/agent/runner.h"

namespace pelmora::agent {

namespace {

// The memo's flag; an engine that does not know it names it in its complaint.
constexpr std::string_view kMemoFlag = "--system-prompt-snapshot";

bool isInternal(const agent::Event& ev) { return ev.Type == "error" && ev.Code == "internal"; }

bool holds(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The fixed arguments of every Claude run: only the service's tools, from the run's own
// tool-server file, and the fixed instructions (or the run's prompt file with the memo).
std::vector<std::string> fixedArgs(const std::string& mcpFile, const std::string& promptFile) {
  return {"-p",
          "--output-format",
          "stream-json",
          "--verbose",
          "--include-partial-messages",
          "--restricted",
          "--tools",
          "",
          "--strict-mcp-config",
          "--mcp-config",
          mcpFile,
          "--allowedTools",
          "mcp__pelmora__*",
          "--permission-mode",
          "dontAsk",
          "--permission-prompts",
          "none",
          "--append-system-prompt-file",
          promptFile};
}

}  // namespace

Runner::runFile Runner::memoPrompt(std::string_view memo) {
  // Made under the lock, so no run prompt file appears once StopAll has returned.
  std::lock_guard lk(mu_);
  if (closed_) return runFile{.open = false};
  RunPrompt made = writeRunPrompt(memo, tempFile, Paths);
  return runFile{.path = std::move(made.Path), .err = std::move(made.Err)};
}

Runner::runFile Runner::runMCP(std::string_view url) {
  std::lock_guard lk(mu_);
  if (closed_) return runFile{.open = false};
  RunPrompt made = writeRunMCP(url, tempFile, Paths);
  return runFile{.path = std::move(made.Path), .err = std::move(made.Err)};
}

agent::Event Runner::runClaude(const base::Context& ctx, Sink& sink, activeRun& run,
                               const Spec& spec) {
  const std::string exe = Sys.Find("claude");
  if (exe.empty()) return agent::Event{.Type = "error", .Code = "cli_missing"};
  const std::vector<std::string> env = Sys.ChildEnv(
      exe, {"CLAUDE_CONFIG_DIR=" + Paths.Claude, "PELMORA_RUN_TOKEN=" + spec.RunToken});

  // The run's own files, removed on every way out.
  struct runFiles {
    const Runner& r;
    const Spec& spec;
    std::string mcp;   // the run's tool-server file
    std::string memo;  // the run prompt file with the memo
    void drop(std::string& path) const {
      if (path.empty()) return;
      if (auto removed = removeRunPrompt(path); !removed) {
        r.log(spec, "run_prompt_remove_failed: " + errnoText(removed.error()));
      }
      path.clear();
    }
    ~runFiles() {
      drop(memo);
      drop(mcp);
    }
  } files{*this, spec, {}, {}};

  runFile mcp = runMCP(spec.McpURL);
  files.mcp = mcp.path;
  if (!mcp.open) return agent::Event{.Type = "done"};
  if (!mcp.err) {
    log(spec, "앱 폴더: " + mcp.err.error().Text());
    return agent::Event{.Type = "error", .Code = "internal"};
  }

  std::string prompt = Paths.Prompt;
  std::vector<std::string> memoArgs;
  auto dropMemo = [&] {
    files.drop(files.memo);
    prompt = Paths.Prompt;
    memoArgs.clear();
  };
  if (!spec.Memo.empty()) {
    runFile memo = memoPrompt(spec.Memo);
    files.memo = memo.path;
    if (!memo.open) return agent::Event{.Type = "done"};
    if (!memo.err) {
      log(spec, "run_prompt_write_failed: " + errnoText(memo.err.error()));
      dropMemo();
    } else {
      prompt = files.memo;
      memoArgs = {std::string(kMemoFlag), "off"};
    }
  }

  bool resume = !spec.SessionRef.empty();
  std::string session = spec.SessionRef;
  for (;;) {
    if (!resume) {
      // Reported before the process starts: the chat keeps it even when the run ends early.
      session = newUUID();
      sink.Session(spec.RunID, session);
    }
    std::vector<std::string> args = fixedArgs(files.mcp, prompt);
    args.insert(args.end(), {resume ? "--resume" : "--session-id", session});
    if (!spec.Model.empty()) args.insert(args.end(), {"--model", spec.Model});
    args.insert(args.end(), memoArgs.begin(), memoArgs.end());
    if (!spec.Images.empty()) args.insert(args.end(), {"--input-format", "stream-json"});

    Cmd cmd{.Path = exe,
            .Args = std::move(args),
            .Env = env,
            .Dir = Paths.Work,
            .Stdin = spec.Images.empty() ? spec.Text : claudeInput(spec.Text, spec.Images),
            .KillGroupOnExit = true};
    claudeParser parser(spec.Lang, spec.RunToken);
    pumped p = pump(ctx, parser, sink, run, spec, cmd);

    if (!memoArgs.empty() && isInternal(p.ev) && holds(p.tail, "unknown option") &&
        holds(p.tail, kMemoFlag)) {
      log(spec, "run_prompt_flag_unknown");
      dropMemo();
      continue;
    }
    if (resume && isInternal(p.ev) && holds(p.tail, "No conversation found")) {
      resume = false;
      continue;
    }
    return p.ev;
  }
}

}  // namespace pelmora::agent
