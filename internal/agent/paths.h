#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

// The engines' own homes in the app folder: the person's usual engine settings are neither used
// nor changed. Folders are private (0700), the files in them 0600.
namespace pelmora::agent {

// The engine folders, all full paths.
struct Paths {
  std::string Root;    // "engines" in the app folder
  std::string Claude;  // Claude Code's configuration folder (CLAUDE_CONFIG_DIR)
  std::string Codex;   // Codex's home (CODEX_HOME)
  std::string Work;    // working folder of engine runs and most engine commands
  std::string Prompt;  // prompts/claude.md: the fixed run instructions; prompts also holds the
                       // run prompt files
  std::string MCP;     // mcp.json: Claude Code's tool-server configuration

  // Creates Root, Claude, Codex, Work and the prompts folder, in that order, with any missing
  // parents; answers the first error. Folders already there are fine.
  base::Status EnsureDirs() const;
  // EnsureDirs, then the fixed run instructions into Prompt and the tool-server configuration
  // for the endpoint address into MCP, each written only when its content differs. Any number
  // of tasks may call it at once: writers of the same content all succeed.
  base::Status Ensure(std::string_view mcpURL) const;
  // Removes every run file ("run-*.md" and "run-*.json" in the prompts folder, folders aside).
  // A missing prompts folder is success. Goes on past a failure; the last failure is answered
  // as its errnoText.
  base::Status SweepRunPrompts() const;

  // The prompts folder.
  std::string promptsDir() const;
};

// The Paths whose root is "engines" in the app folder.
Paths NewPaths(std::string_view appDir);
// The Paths for a root folder.
Paths layout(std::string_view root);

// mcp.json for an endpoint address: compact JSON, keys in ascending order, no final line feed.
// The header names PELMORA_RUN_TOKEN, which Claude Code fills from its environment: the token
// itself is never written to a file.
std::string mcpJSON(std::string_view url);

// Moves a file over another in one step (the shared rename of whole-file replacement).
using RenameFn = std::function<base::Status(const std::string& from, const std::string& to)>;

// Makes path hold exactly data (mode 0600) unless it already does: the bytes go to a new file
// ".<name>.<random>" beside it, which replaces the target in one step, so nobody ever sees half
// a file. When that fails, a target that holds the wanted bytes by now (another task wrote the
// same) counts as written.
base::Status writeIfChanged(const std::string& path, std::string_view data,
                            const RenameFn& rename = {});

// A file a temporary-file maker opened: its path and descriptor, which the receiver closes.
struct TempFile {
  std::string Path;
  int Fd = -1;
};
// Creates a new file in dir named after pattern, whose last "*" it replaces with a random part;
// never opens a file that exists.
using TempMaker =
    std::function<base::Result<TempFile>(const std::string& dir, std::string_view pattern)>;
// The standard maker: mode 0600, close-on-exec, never following a link.
base::Result<TempFile> tempFile(const std::string& dir, std::string_view pattern);

// A run prompt file and how writing it went. The path is set whenever the file was created, also
// when writing it failed: the caller removes it.
struct RunPrompt {
  std::string Path;
  base::Status Err;
};
// Writes a new run prompt file into the prompts folder: the fixed instructions without their
// trailing line feeds, one empty line, then the memo as given.
RunPrompt writeRunPrompt(std::string_view memo, const TempMaker& make, const Paths& p);

// Writes a new tool-server file of one run into the prompts folder ("run-*.json", mode 0600):
// exactly the bytes mcp.json holds for `url`. A Claude run names its own file, so runs at once
// with different addresses never read each other's. As writeRunPrompt, the path is set whenever
// the file was created.
RunPrompt writeRunMCP(std::string_view url, const TempMaker& make, const Paths& p);

// Removes a run prompt file: up to five attempts, `pause` (zero: 20 ms) apart; a file that is
// not there counts as removed. Answers the last failure.
base::Status removeRunPrompt(const std::string& path, base::Duration pause = {});

// One entry of a folder listing.
struct dirEntry {
  std::string Name;
  bool Dir = false;  // a folder itself (a link to one is not)
};
// A folder's entries, and the error that ended the listing early, if any (the entries read
// before it are kept). An error carries the system's error number (errnoText).
struct dirListing {
  std::vector<dirEntry> Entries;
  std::optional<base::Error> Err;
};
dirListing readDir(const std::string& dir);
// SweepRunPrompts over the given listing of the prompts folder.
base::Status sweepRunPrompts(const std::string& prompts,
                             const std::function<dirListing(const std::string&)>& list,
                             base::Duration pause = {});

// A short text of an error for logs: the system's text for the error number it carries
// ("permission denied"), else "other". Never a path.
std::string errnoText(const base::Error& err);
// An error that carries a system error number: "<op> <path>: <system text>".
base::Error osError(int errnum, std::string_view op, std::string_view path);

}  // namespace pelmora::agent
