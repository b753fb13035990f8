#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/json.h"

// The stand-in automation engine (see README.md): pelmora-standin-desktop, built as a program
// named `agent-desktop`, plays the desktop-automation engine in tests. `mcp` (and `mcp
// --headed`) speaks JSON-RPC 2.0 lines on standard input and output and answers tool calls from
// scripted rules; `session`, `cursor-overlay` and `permissions` answer as the engine's
// subcommands do. Every process records its start and every line it reads in the stand-in
// folder ($PELMORA_STANDIN_DIR, else $HOME/.standins).
namespace pelmora::testkit {

// One item of a tool result.
struct DesktopItem {
  std::string type = "text";
  std::string text;
  std::string data;
  std::string mime_type;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("type", &DesktopItem::type),
                      base::json::F("text", &DesktopItem::text, base::json::kOmitEmpty),
                      base::json::F("data", &DesktopItem::data, base::json::kOmitEmpty),
                      base::json::F("mimeType", &DesktopItem::mime_type, base::json::kOmitEmpty));
};

// A JSON-RPC error member.
struct DesktopRPCError {
  int64_t code = 0;
  std::string message;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("code", &DesktopRPCError::code),
                      base::json::F("message", &DesktopRPCError::message));
};

// One scripted rule of the stand-in engine. Rules are tried in the order they were added; the
// first that matches and has uses left answers. Uses are counted across processes.
//
// A rule is either for a request the `mcp` server reads (`command` empty) or for a subcommand
// (`command` holds the first arguments, such as {"session", "start"}).
struct DesktopAnswer {
  // --- which calls or requests it answers (all when unset) ---
  std::vector<std::string> command;  // subcommand: the arguments begin with these
  std::string method;                // mcp: the request's method; empty: "tools/call"
  std::string tool;                  // mcp, tools/call: the tool name, exactly
  std::string contains;  // mcp: the request's params contain this text; subcommand: an argument
  std::optional<bool> headed;  // mcp: started with --headed, or without
  int times = 0;               // answers at most this many; 0: any number
  // Only while a marker of this name is in the stand-in folder (DesktopStandIns::Mark), or
  // while it is not: a test changes the answers of a running scenario (a permission granted
  // while the app polls) without racing the rule's uses.
  std::string when_marked;
  std::string unless_marked;

  // --- mcp: what happens before the answer ---
  int delay_ms = 0;  // the answer goes out this much later (other requests are read meanwhile)
  // The answer is held until a request for this tool has been answered, so answers go out of
  // order without depending on timing.
  std::string wait_for;
  // Lines written before the answer, as they stand but for ${id}, which becomes the request's
  // id as JSON text: requests and notifications of the engine's own, or any broken line.
  std::vector<std::string> lines;

  // --- mcp: the answer ---
  // tools/call: the result is {"content":[items],"isError":is_error}. With `envelope` (a JSON
  // object) a text item holding it comes first; with fill_bytes a text item of that many "x"
  // comes last (a line of many MiB).
  std::vector<DesktopItem> content;
  bool is_error = false;
  base::json::Raw envelope;
  uint64_t fill_bytes = 0;
  base::json::Raw result;                // any request: this result instead
  std::optional<DesktopRPCError> error;  // any request: an error response instead
  bool string_id = false;                // the response's id as a JSON string ("2", not 2)
  bool no_answer = false;                // nothing is answered
  bool stop_reading = false;  // after answering, input is never read again (until killed)

  // --- subcommands ---
  std::string out;               // printed instead of the default answer
  std::string session_id;        // session start: the id answered (default: a fresh valid one)
  bool not_ok = false;           // session start, permissions: "ok" false
  std::string accessibility;     // permissions: the state word (default "granted")
  std::string screen_recording;  // permissions: the state word (default "granted")
  bool hang = false;             // after the output, never ends (until killed)

  // --- both ---
  std::string err;               // written to standard error (mcp: after the answer)
  std::optional<int> exit_code;  // mcp: ends with this code after the answer; subcommand: 0

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("command", &DesktopAnswer::command, base::json::kOmitEmpty),
      base::json::F("method", &DesktopAnswer::method, base::json::kOmitEmpty),
      base::json::F("tool", &DesktopAnswer::tool, base::json::kOmitEmpty),
      base::json::F("contains", &DesktopAnswer::contains, base::json::kOmitEmpty),
      base::json::F("headed", &DesktopAnswer::headed, base::json::kOmitEmpty),
      base::json::F("times", &DesktopAnswer::times, base::json::kOmitEmpty),
      base::json::F("when_marked", &DesktopAnswer::when_marked, base::json::kOmitEmpty),
      base::json::F("unless_marked", &DesktopAnswer::unless_marked, base::json::kOmitEmpty),
      base::json::F("delay_ms", &DesktopAnswer::delay_ms, base::json::kOmitEmpty),
      base::json::F("wait_for", &DesktopAnswer::wait_for, base::json::kOmitEmpty),
      base::json::F("lines", &DesktopAnswer::lines, base::json::kOmitEmpty),
      base::json::F("content", &DesktopAnswer::content, base::json::kOmitEmpty),
      base::json::F("is_error", &DesktopAnswer::is_error, base::json::kOmitEmpty),
      base::json::F("envelope", &DesktopAnswer::envelope, base::json::kOmitEmpty),
      base::json::F("fill_bytes", &DesktopAnswer::fill_bytes, base::json::kOmitEmpty),
      base::json::F("result", &DesktopAnswer::result, base::json::kOmitEmpty),
      base::json::F("error", &DesktopAnswer::error, base::json::kOmitEmpty),
      base::json::F("string_id", &DesktopAnswer::string_id, base::json::kOmitEmpty),
      base::json::F("no_answer", &DesktopAnswer::no_answer, base::json::kOmitEmpty),
      base::json::F("stop_reading", &DesktopAnswer::stop_reading, base::json::kOmitEmpty),
      base::json::F("out", &DesktopAnswer::out, base::json::kOmitEmpty),
      base::json::F("session_id", &DesktopAnswer::session_id, base::json::kOmitEmpty),
      base::json::F("not_ok", &DesktopAnswer::not_ok, base::json::kOmitEmpty),
      base::json::F("accessibility", &DesktopAnswer::accessibility, base::json::kOmitEmpty),
      base::json::F("screen_recording", &DesktopAnswer::screen_recording, base::json::kOmitEmpty),
      base::json::F("hang", &DesktopAnswer::hang, base::json::kOmitEmpty),
      base::json::F("err", &DesktopAnswer::err, base::json::kOmitEmpty),
      base::json::F("exit", &DesktopAnswer::exit_code, base::json::kOmitEmpty));
};

// One line of agent-desktop.calls.jsonl: a process's start (args, dir, env), one line it
// read (line), or the end of its input (input_closed, after which `mcp` ends).
struct DesktopRecord {
  pid_t pid = 0;
  std::optional<std::vector<std::string>> args;
  std::string dir;
  std::vector<std::string> env;  // its AGENT_DESKTOP_* entries, in the environment's order
  std::optional<std::string> line;
  bool input_closed = false;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("pid", &DesktopRecord::pid),
      base::json::F("args", &DesktopRecord::args,
                    base::json::kOmitEmpty | base::json::kEmptyAsList),
      base::json::F("dir", &DesktopRecord::dir, base::json::kOmitEmpty),
      base::json::F("env", &DesktopRecord::env, base::json::kOmitEmpty),
      base::json::F("line", &DesktopRecord::line, base::json::kOmitEmpty),
      base::json::F("input_closed", &DesktopRecord::input_closed, base::json::kOmitEmpty));
};

// One process of the stand-in engine, as recorded.
struct DesktopCall {
  pid_t pid = 0;
  std::vector<std::string> args;   // without the program's own name
  std::string dir;                 // its working folder
  std::vector<std::string> env;    // its AGENT_DESKTOP_* entries, "NAME=value", in order
  std::vector<std::string> lines;  // every line it read on standard input, in order
  bool input_closed = false;       // mcp: its input reached its end (it was asked to end)

  // The value of the last entry named `name`; nullopt when there is none.
  std::optional<std::string> Getenv(std::string_view name) const;
};

// The built stand-in engine, a program named agent-desktop.
std::string DesktopEngineProgram();

// A stand-in folder, seen from a test of the automation engine. Not thread-safe; stand-ins
// running in parallel are.
class DesktopStandIns {
 public:
  // Uses `dir` (created when missing) as the stand-in folder. With export_env, sets
  // PELMORA_STANDIN_DIR to it for this process and its children while the object lives;
  // without, pass EnvEntry() in the engine's own environment.
  explicit DesktopStandIns(std::string dir, bool export_env = true);
  ~DesktopStandIns();
  DesktopStandIns(const DesktopStandIns&) = delete;
  DesktopStandIns& operator=(const DesktopStandIns&) = delete;

  const std::string& dir() const { return dir_; }
  // "PELMORA_STANDIN_DIR=<dir>".
  std::string EnvEntry() const;

  void Answer(const DesktopAnswer& answer) const;
  // Puts the marker `name` into the stand-in folder, or takes it away.
  void Mark(std::string_view name) const;
  void Unmark(std::string_view name) const;

  // Every process recorded so far, in the order they started, with the lines each has read.
  std::vector<DesktopCall> Calls() const;
  // The calls whose arguments begin with these.
  std::vector<DesktopCall> Calls(const std::vector<std::string>& prefix) const;

 private:
  std::string dir_;
  struct Env;
  std::unique_ptr<Env> env_;
};

namespace standin {

inline constexpr std::string_view kDesktopTool = "agent-desktop";
// The file of a marker: "agent-desktop.marks/<name>".
std::string DesktopMarkFile(std::string_view dir, std::string_view name);
// "agent-desktop.calls.jsonl": one DesktopRecord a line.
std::string DesktopCallsFile(std::string_view dir);

}  // namespace standin

}  // namespace pelmora::testkit
