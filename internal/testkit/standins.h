#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/json.h"

// The stand-in macOS programs (see README.md): one program, pelmora-standin, installed under
// the build's system root as usr/bin/defaults, usr/bin/osascript, usr/bin/open, .... Each call
// records its arguments in the stand-in folder and answers from the rules scripted there.
//
// The stand-in folder is $PELMORA_STANDIN_DIR when set, else $HOME/.standins.
namespace pelmora::testkit {

// One scripted answer of a stand-in. Rules are tried in the order they were added; the first
// one that matches the call and has uses left answers it. A call no rule answers gets the tool's
// default behaviour (for the tools so far: no output and exit code 0).
struct StandInAnswer {
  // Which calls it answers (every call when both are unset):
  std::optional<std::vector<std::string>> args;  // exactly these arguments
  std::string contains;                          // some argument contains this text
  // What it answers:
  std::string out;  // written to standard output
  std::string err;  // written to standard error
  int exit_code = 0;
  bool hang = false;  // after recording the call, never ends (until it is killed)
  int times = 0;      // answers at most this many calls; 0: any number

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("args", &StandInAnswer::args,
                    base::json::kOmitEmpty | base::json::kEmptyAsList),
      base::json::F("contains", &StandInAnswer::contains, base::json::kOmitEmpty),
      base::json::F("out", &StandInAnswer::out), base::json::F("err", &StandInAnswer::err),
      base::json::F("exit", &StandInAnswer::exit_code), base::json::F("hang", &StandInAnswer::hang),
      base::json::F("times", &StandInAnswer::times));
};

// One recorded call.
struct StandInCall {
  std::string tool;               // the name it was called by, e.g. "defaults"
  std::vector<std::string> args;  // its arguments, without the program's own name
  bool operator==(const StandInCall&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("tool", &StandInCall::tool),
                      base::json::F("args", &StandInCall::args, base::json::kEmptyAsList));
};

// A stand-in folder, seen from a test. Not thread-safe; stand-ins running in parallel are.
class StandIns {
 public:
  // Uses `dir` (created when missing) as the stand-in folder. With export_env, sets
  // PELMORA_STANDIN_DIR to it for this process and its children while the object lives.
  explicit StandIns(std::string dir, bool export_env = true);
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  const std::string& dir() const { return dir_; }

  // Adds a rule for the tool (its base name: "defaults", "osascript", ...).
  void Answer(std::string_view tool, const StandInAnswer& answer) const;

  // The calls recorded so far, in the order they were made; all tools, or one.
  std::vector<StandInCall> Calls() const;
  std::vector<StandInCall> Calls(std::string_view tool) const;

  // Waits, polling, until at least n calls of the tool are recorded (for calls that hang);
  // false when the real-time limit passes first.
  bool WaitForCalls(std::string_view tool, size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  std::string dir_;
  struct Env;
  std::unique_ptr<Env> env_;
};

// The file formats of the stand-in folder, shared by the tests and the stand-in program.
namespace standin {

inline constexpr std::string_view kCallsFile = "calls.jsonl";
// "<tool>.answers.jsonl": one rule per line; "<tool>.answers.used": uses per rule, one a line.
std::string AnswersFile(std::string_view dir, std::string_view tool);
std::string UsedFile(std::string_view dir, std::string_view tool);

// The stand-in folder from the environment: PELMORA_STANDIN_DIR, else $HOME/.standins, else "".
std::string DirFromEnv();

// How the stand-in files write JSON: as the application's writer, but `<`, `>` and `&` as they
// are, so the files stay readable.
inline constexpr base::json::WriterOptions kJsonOptions{.escape_html = false};

// A JSON string literal of the text (valid UTF-8 passes through unchanged).
std::string Quote(std::string_view text);

// One line of calls.jsonl: {"tool":"defaults","args":["read","-g","AppleLanguages"]}
std::string EncodeCall(const StandInCall& call);
// Throws std::runtime_error on a line that is not a call.
StandInCall DecodeCall(std::string_view line);

// One line of an answers file:
// {"args":[...],"contains":"..","out":"..","err":"..","exit":0,"hang":false,"times":0}
// (members left out when unset; "args" only when the rule has an exact list).
std::string EncodeAnswer(const StandInAnswer& answer);
StandInAnswer DecodeAnswer(std::string_view line);

bool Matches(const StandInAnswer& answer, const std::vector<std::string>& args);

// The first rule of the tool's answers file that matches the call and has uses left, its use
// counted in the uses file; nullopt when none does (or there is no answers file). `match` gets
// each rule's line and answers its use limit (0: any number) when the rule matches the call,
// nullopt when it does not; it may throw on a line it cannot read. One stand-in at a time picks
// (an exclusive lock of the answers file), so parallel calls never share a last use.
std::optional<std::string> PickRule(
    const std::string& dir, std::string_view tool,
    const std::function<std::optional<int>(std::string_view line)>& match);

// Writes the bytes to a descriptor, going on after short writes and interruptions; gives up
// quietly on an error (a stand-in's reader may be gone).
void WriteAll(int fd, std::string_view data);

// Prints the message on stderr and gives back `code`, for a stand-in's main to return.
int Fail(int code, const std::string& message);

// Appends one line under an exclusive lock of the file; throws on failure.
void AppendLine(const std::string& path, std::string_view line);
// The whole of a file that stand-ins append lines to, read under a shared lock, so that it
// never ends in half a line; empty when there is no such file.
std::string ReadAppended(const std::string& path);

}  // namespace standin

}  // namespace pelmora::testkit
