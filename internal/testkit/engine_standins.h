#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/json.h"

// The stand-in engines (see README.md): one program, pelmora-standin-engine, that plays the
// engine command lines `claude` and `codex` in tests. A test links it under one of those names
// into a folder of a temporary HOME or PATH (InstallEngine). Each call records itself in the
// stand-in folder and plays the first scripted rule that matches it; without a rule it answers
// `--version` and otherwise ends at once with exit code 0.
//
// Texts a rule writes may carry values known only when the stand-in runs: ${arg:N},
// ${after:FLAG}, ${env:NAME}, ${file:PATH}, ${stdin}, ${json:TEXT}, and in answers to input
// lines ${id}, ${method} and ${line}; "$$" is one "$". See standin_template.h.
namespace pelmora::testkit {

// One piece of output of a stand-in engine.
struct EngineLine {
  // A rule's line first waits until this file exists (a relative path lies in the stand-in
  // folder), so a test decides when the line comes; input and signals are still answered.
  std::string wait_file;
  int pause_ms = 0;  // waits this long first (input and signals are still answered meanwhile)
  // Written to standard output, then a line feed; unset: nothing (a line may be only a pause
  // or a close), empty: an empty line.
  std::optional<std::string> out;
  std::optional<std::string> err;  // likewise to standard error, after `out`
  // When not zero: each text is padded with blanks so that with its line feed it is this many
  // bytes (a longer text is written whole). Blanks after a JSON object keep it a JSON line.
  uint64_t size = 0;
  bool partial = false;  // no line feed after the texts (an output that ends inside a line)
  // Afterwards the stream is let go: the null device takes its place, so the reader sees its
  // end while the stand-in (and any grandchild still holding it) goes on.
  bool close_stdout = false;
  bool close_stderr = false;
  // Then this file is made (empty; a relative path lies in the stand-in folder), so that a
  // later call's rule that depends on it (EngineAnswer::if_file) answers differently: a log-in
  // that turns the status to logged in, an update after which the version is new.
  std::string touch;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("wait_file", &EngineLine::wait_file, base::json::kOmitEmpty),
      base::json::F("pause_ms", &EngineLine::pause_ms, base::json::kOmitEmpty),
      base::json::F("out", &EngineLine::out, base::json::kOmitEmpty),
      base::json::F("err", &EngineLine::err, base::json::kOmitEmpty),
      base::json::F("size", &EngineLine::size, base::json::kOmitEmpty),
      base::json::F("partial", &EngineLine::partial, base::json::kOmitEmpty),
      base::json::F("close_stdout", &EngineLine::close_stdout, base::json::kOmitEmpty),
      base::json::F("close_stderr", &EngineLine::close_stderr, base::json::kOmitEmpty),
      base::json::F("touch", &EngineLine::touch, base::json::kOmitEmpty));
};

// An answer to lines the stand-in reads on its standard input (a JSON-RPC conversation, say).
// Every complete line (and a last one without a line feed) is offered to the input answers of
// the call's rule in order; the first that matches and has uses left answers it. Lines no
// answer takes are only recorded.
struct EngineInputAnswer {
  // Which lines (every line when both are empty):
  std::string method;    // a JSON object whose member "method" is exactly this text
  std::string contains;  // the line contains this text
  // What it answers: these lines, where ${id} is the request's "id" as JSON text (null when
  // it has none), ${method} its method and ${line} the whole input line.
  std::vector<EngineLine> lines;
  std::optional<int> exit_code;  // then the stand-in ends with this exit code
  int times = 0;                 // answers at most this many lines; 0: any number

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("method", &EngineInputAnswer::method, base::json::kOmitEmpty),
      base::json::F("contains", &EngineInputAnswer::contains, base::json::kOmitEmpty),
      base::json::F("lines", &EngineInputAnswer::lines, base::json::kOmitEmpty),
      base::json::F("exit", &EngineInputAnswer::exit_code, base::json::kOmitEmpty),
      base::json::F("times", &EngineInputAnswer::times, base::json::kOmitEmpty));
};

// How the stand-in answers SIGINT: it writes the lines and ends with the exit code.
struct EngineSignalAnswer {
  std::vector<EngineLine> lines;
  int exit_code = 130;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("lines", &EngineSignalAnswer::lines, base::json::kOmitEmpty),
                      base::json::F("exit", &EngineSignalAnswer::exit_code));
};

// How the stand-in treats its standard input (EngineAnswer::input).
inline constexpr std::string_view kInputFirst = "first";    // read to its end, then the lines
inline constexpr std::string_view kInputStream = "stream";  // read while the lines are written
inline constexpr std::string_view kInputServe = "serve";    // as stream, and the end waits for EOF
inline constexpr std::string_view kInputNone = "none";      // never read

// One scripted rule of a stand-in engine. Rules are tried in the order they were added; the
// first that matches the call and has uses left plays it:
//   1. SIGINT and SIGTERM are ignored as asked, SIGINT answered as asked; a grandchild is left;
//   2. standard input is read as `input` says (recorded as it comes, input lines answered);
//   3. `lines` are written in order, each after its pause;
//   4. the end: with `input` "serve" it first waits for the end of its input; then it hangs, or
//      dies by `signal`, or exits with `exit_code`.
struct EngineAnswer {
  // Which calls it answers (every call when all are unset):
  std::optional<std::vector<std::string>> args;  // exactly these arguments
  std::vector<std::string> prefix;               // the arguments begin with these
  std::string contains;                          // some argument contains this text
  // Only while this file exists, or does not (relative paths lie in the stand-in folder);
  // checked when the call starts.
  std::string if_file;
  std::string unless_file;
  int times = 0;  // answers at most this many calls; 0: any number

  // Standard input: kInputFirst, kInputStream, kInputServe or kInputNone. Empty: "first" for
  // the calls that take a prompt on their standard input (claude with -p or --print, codex
  // exec with "-" as its last argument), else "stream".
  std::string input;
  std::vector<EngineInputAnswer> on_input;

  bool ignore_sigint = false;
  bool ignore_sigterm = false;
  std::optional<EngineSignalAnswer> on_sigint;  // takes precedence over ignore_sigint

  // Leaves a grandchild that holds standard output and error (and ignores what the stand-in
  // ignores): "group" keeps it in the stand-in's process group, ignoring SIGINT; "session"
  // puts it in a session of its own. It ends after grandchild_ms (0: 60 s) or as soon as the
  // stand-in folder is gone. Its process id is recorded in the file "grandchildren".
  std::string grandchild;
  int grandchild_ms = 0;

  std::vector<EngineLine> lines;

  bool hang = false;  // after the lines, never ends by itself (input and signals still answered)
  int signal = 0;     // dies by this signal (no core file)
  int exit_code = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("args", &EngineAnswer::args, base::json::kOmitEmpty | base::json::kEmptyAsList),
      base::json::F("prefix", &EngineAnswer::prefix, base::json::kOmitEmpty),
      base::json::F("contains", &EngineAnswer::contains, base::json::kOmitEmpty),
      base::json::F("if_file", &EngineAnswer::if_file, base::json::kOmitEmpty),
      base::json::F("unless_file", &EngineAnswer::unless_file, base::json::kOmitEmpty),
      base::json::F("times", &EngineAnswer::times, base::json::kOmitEmpty),
      base::json::F("stdin", &EngineAnswer::input, base::json::kOmitEmpty),
      base::json::F("on_input", &EngineAnswer::on_input, base::json::kOmitEmpty),
      base::json::F("ignore_sigint", &EngineAnswer::ignore_sigint, base::json::kOmitEmpty),
      base::json::F("ignore_sigterm", &EngineAnswer::ignore_sigterm, base::json::kOmitEmpty),
      base::json::F("on_sigint", &EngineAnswer::on_sigint, base::json::kOmitEmpty),
      base::json::F("grandchild", &EngineAnswer::grandchild, base::json::kOmitEmpty),
      base::json::F("grandchild_ms", &EngineAnswer::grandchild_ms, base::json::kOmitEmpty),
      base::json::F("lines", &EngineAnswer::lines, base::json::kOmitEmpty),
      base::json::F("hang", &EngineAnswer::hang, base::json::kOmitEmpty),
      base::json::F("signal", &EngineAnswer::signal, base::json::kOmitEmpty),
      base::json::F("exit", &EngineAnswer::exit_code, base::json::kOmitEmpty));
};

// One recorded call of a stand-in engine, as seen when it started.
struct EngineCall {
  std::string tool;               // "claude" or "codex"
  std::vector<std::string> args;  // without the program's own name
  std::vector<std::string> env;   // the whole environment, "NAME=value", in its order
  std::string dir;                // the working folder
  pid_t pid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  // Standard input as far as the stand-in has read it (all of it once input_closed), read from
  // the file input_file (relative to the stand-in folder; empty when it reads none).
  std::string input;
  bool input_closed = false;
  std::string input_file;

  // The value of the last entry named `name`; nullopt when there is none.
  std::optional<std::string> Getenv(std::string_view name) const;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("tool", &EngineCall::tool),
      base::json::F("args", &EngineCall::args, base::json::kEmptyAsList),
      base::json::F("env", &EngineCall::env, base::json::kEmptyAsList),
      base::json::F("dir", &EngineCall::dir), base::json::F("pid", &EngineCall::pid),
      base::json::F("pgid", &EngineCall::pgid), base::json::F("sid", &EngineCall::sid),
      base::json::F("stdin", &EngineCall::input_file, base::json::kOmitEmpty));
};

// The built stand-in engine program.
std::string EngineProgram();

// Links the stand-in engine as `name` ("claude" or "codex") into `folder` (created when
// missing) and answers the link's path. A symbolic link, as an installed engine often is: the
// engine finder must answer the link, and the stand-in reads its role from the name.
std::string InstallEngine(const std::string& folder, std::string_view name);

// A stand-in folder, seen from a test of the engines. It may be the same folder as a StandIns
// (then make one of the two with export_env false). Not thread-safe; stand-ins running in
// parallel are.
class EngineStandIns {
 public:
  // Uses `dir` (created when missing) as the stand-in folder. With export_env, sets
  // PELMORA_STANDIN_DIR to it for this process and its children while the object lives.
  explicit EngineStandIns(std::string dir, bool export_env = true);
  ~EngineStandIns();
  EngineStandIns(const EngineStandIns&) = delete;
  EngineStandIns& operator=(const EngineStandIns&) = delete;

  const std::string& dir() const { return dir_; }

  // Adds a rule for "claude" or "codex".
  void Answer(std::string_view tool, const EngineAnswer& answer) const;

  // The recorded calls of the tool, in the order they started.
  std::vector<EngineCall> Calls(std::string_view tool) const;

  // Waits, polling, until at least n calls of the tool are recorded; false when the limit
  // passes first.
  bool WaitForCalls(std::string_view tool, size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // The process ids of the grandchildren the stand-ins left, in the order they were made.
  std::vector<pid_t> Grandchildren() const;

 private:
  std::string dir_;
  struct Env;
  std::unique_ptr<Env> env_;
};

namespace standin {

// The default answer of a stand-in engine to "--version", without its line feed.
inline constexpr std::string_view kClaudeVersion = "2.2.0 (Claude Code)";
inline constexpr std::string_view kCodexVersion = "codex-cli 0.40.0";

// "grandchildren": one process id a line; "stdin/": the recorded standard inputs, one file per
// call, with "<file>.end" made once the input reached its end.
inline constexpr std::string_view kGrandchildrenFile = "grandchildren";
inline constexpr std::string_view kInputDir = "stdin";

bool Matches(const EngineAnswer& answer, const std::vector<std::string>& args);
// Whether the rule's file conditions hold now, for the stand-in folder `dir`.
bool FilesAllow(const EngineAnswer& answer, const std::string& dir);
// A path a rule names: as it is when absolute, else within the stand-in folder.
std::string InFolder(const std::string& dir, const std::string& path);

}  // namespace standin

}  // namespace pelmora::testkit
