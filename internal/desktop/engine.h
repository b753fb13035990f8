#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/task_group.h"
#include "internal/desktop/guards.h"
#include "internal/desktop/result.h"
#include "internal/desktop/tool_result.h"
#include "internal/desktop/tools.h"

// The client of the automation engine `agent-desktop`: one engine process spoken to in
// JSON-RPC 2.0 lines over its standard input and output.
namespace pelmora::desktop {

// The engine has ended (or ends while a request waits).
inline constexpr base::ErrorKind errEngineEnded{"엔진이 끝났습니다"};
// The engine did not answer a request within its time limit.
inline constexpr base::ErrorKind errEngineTimeout{"엔진이 시간 안에 답하지 않았습니다"};

// The longest line of engine output: large snapshots and screenshots arrive in one line.
inline constexpr size_t kMaxEngineLine = size_t{96} << 20;
// How long `stop` waits for the engine to end after its input closed.
inline constexpr base::Duration kEngineStopWait = std::chrono::seconds(1);

// The last 4096 bytes ever written to it. Thread-safe.
class tailBuf {
 public:
  static constexpr size_t kKeep = 4096;
  void Write(std::string_view p);
  // The last line of what is kept, trimmed of white space, at most 200 bytes.
  std::string last() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// The error member of a JSON-RPC response.
struct rpcError {
  int64_t code = 0;
  std::string message;
  static constexpr auto kJsonFields = std::make_tuple(base::json::F("code", &rpcError::code),
                                                      base::json::F("message", &rpcError::message));
};

// One line of engine output as the reader reads it: a response (`id`, `result` or `error`), or
// a request or notification of the engine's own (`method`). Read in one pass: the result is
// kept as raw JSON and, when it reads as one, as a tool result too.
struct rpcLine {
  std::string id;                  // raw JSON exactly as written; empty when absent
  std::string method;              // empty when absent or null
  std::string result;              // raw JSON exactly as written; empty when absent
  std::optional<toolResult> tool;  // `result` read as a tool result, when it reads as one
  std::optional<rpcError> error;
};
// The line decoded; none when it does not decode (the reader skips it).
std::optional<rpcLine> decodeLine(std::string_view line);

// The response to one request: the raw JSON of its `result`, or its `error`.
struct reply {
  std::string result;
  std::optional<rpcError> err;
  std::optional<toolResult> tool;  // `result` as a tool result, when it reads as one
};

class engine;

// Starts `path` with `mcp` (and `--headed` for a physical-input engine) in `dir` (made with
// mode 0755 when missing; our own folder when it is empty or cannot be made), with our
// environment and `extraEnv` appended, and initialises it within `limit`. On a failure after
// the start the engine is killed and the last line of its standard error is appended to the
// error (": " and the line). `maxLine` (zero: kMaxEngineLine) is the longest output line.
base::Result<std::shared_ptr<engine>> startEngine(const std::string& path, const std::string& dir,
                                                  const std::vector<std::string>& extraEnv,
                                                  base::Duration limit, bool headed,
                                                  size_t maxLine = 0);

// One running engine process and its protocol state: the background engine, or the
// physical-input engine (started with --headed) attached to one.
//
// THREAD SAFETY: request, callTool, send, isDead, stop, kill and takePhysical may be called
// from any thread at once; any number of requests may be outstanding, and responses are
// matched by id. The records `snaps`, `windows`, `promptSnaps` and `prompts` and the guard
// methods are used only by the holder of the service's tool-call turn (one call at a time).
// `physical` and `ending` are guarded by `hmu`.
class engine {
 public:
  ~engine();
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  // An engine record without a process (as if it had ended), for tests of the records.
  static std::shared_ptr<engine> ForTesting();

  // Answers a tool call of a fake engine: the tool, its arguments as JSON text, the time limit.
  using fakeTool = std::function<base::Result<toolResult>(
      std::string_view tool, std::string_view args, base::Duration limit)>;
  // An engine without a process whose tool calls `handler` answers, for tests of the call
  // path: it runs until `kill`, `stop` or EndForTesting, and then answers errEngineEnded.
  static std::shared_ptr<engine> FakeForTesting(fakeTool handler);
  // The fake's process ends (as if it had exited on its own).
  void EndForTesting();
  // How the fake ended: "stop" (its input closed), "kill", "end", or empty while it runs.
  std::string EndingForTesting() const;

  // Sends one request and waits for its response within `limit`, counted from before the
  // request is written: an engine that stops reading its input is killed at the limit, so a
  // blocked write never outlives it. errEngineEnded when the engine has ended or ends first;
  // errEngineTimeout at the limit (a late response is dropped).
  base::Result<reply> request(std::string_view method, std::string_view params,
                              base::Duration limit);
  // Calls a tool: `args` is the arguments object as JSON text. An error response becomes
  // "엔진 오류: " and its message; an unreadable result "엔진 답을 읽지 못했습니다".
  base::Result<toolResult> callTool(std::string_view name, std::string_view args,
                                    base::Duration limit);
  // Writes one message (a line feed follows it) whole.
  base::Status send(std::string_view message);
  // The process has ended and its reader has finished.
  bool isDead() const;
  // Closes the input (the engine's signal to finish), waits kEngineStopWait, then kills.
  // The physical-input engine is stopped first.
  void stop();
  // Kills the process (the physical-input engine first) and waits until it has ended.
  void kill();
  // Detaches the physical-input engine and answers it (or none); with `ending`, this engine
  // takes no physical-input engine any more.
  std::shared_ptr<engine> takePhysical(bool ending);

  pid_t pidForTesting() const;
  std::string stderrTail() const;

  // --- records of the call path and the guards ---
  std::map<std::string, std::string, std::less<>> snaps;    // snapshot id -> app name
  std::map<std::string, std::string, std::less<>> windows;  // window id -> app name
  std::set<std::string, std::less<>> promptSnaps;           // snapshots showing a prompt
  std::map<std::string, promptRef, std::less<>> prompts;    // element ref -> what it was

  // Records what a snapshot or find result of a prompt-owner app shows (its `data`, raw JSON).
  void recordPrompt(std::string_view tool, const desktop::request& req, std::string_view data);
  // Records the refs of a snapshot tree; `container` is the nearest prompt container above.
  void walkPrompt(const axNode& node, const axNode* container, bool whole);
  // The prompt guard for one call: the refusal, or none when the call may go on.
  std::optional<Result> grantGate(std::string_view tool, const desktop::request& req,
                                  bool promptTarget, const toolSpec& row) const;

  // --- the physical-input engine and retiring ---
  std::mutex hmu;
  std::shared_ptr<engine> physical;  // guarded by hmu
  bool ending = false;               // guarded by hmu
  std::string session;               // the engine session it was started with; may be empty
  std::once_flag endSession;         // the session is ended at most once

 private:
  friend base::Result<std::shared_ptr<engine>> startEngine(const std::string&, const std::string&,
                                                           const std::vector<std::string>&,
                                                           base::Duration, bool, size_t);
  engine() = default;
  void walk(const axNode& node, const axNode* container, bool whole, bool containerLone);

  struct core;
  std::shared_ptr<core> core_;  // shared with the reader tasks; null in ForTesting
  struct fake;
  std::shared_ptr<fake> fake_;  // FakeForTesting only
  base::TaskGroup tasks_;       // the output and error readers
};

}  // namespace pelmora::desktop
