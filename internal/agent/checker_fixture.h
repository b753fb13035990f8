#pragma once

// Test-only: the status checker on stand-in engines, and the scripts of a stand-in Codex app
// server.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/agent/checker.h"
#include "internal/agent/engine_fixture.h"
#include "internal/base/timer.h"
#include "internal/testkit/engine_standins.h"

namespace pelmora::agent {

inline void PrintTo(const Row& r, std::ostream* os) {
  *os << "{" << r.ID << " " << (r.OK ? (*r.OK ? "true" : "false") : "null");
  if (!r.Version.empty()) *os << " v" << r.Version;
  if (!r.Detail.empty()) *os << " " << r.Detail;
  *os << "}";
}

namespace testing {

inline Row TrueRow(std::string id, std::string version = {}) {
  return Row{.ID = std::move(id), .OK = true, .Version = std::move(version)};
}
inline Row FalseRow(std::string id, std::string version, std::string detail) {
  return Row{
      .ID = std::move(id), .OK = false, .Version = std::move(version), .Detail = std::move(detail)};
}
inline Row NullRow(std::string id, std::string detail) {
  return Row{.ID = std::move(id), .Detail = std::move(detail)};
}

// The value of a variable in the environment a command was started with.
inline std::optional<std::string> EnvOf(const Cmd& cmd, std::string_view name) {
  if (!cmd.Env) return std::nullopt;
  const std::string prefix = std::string(name) + "=";
  for (const auto& entry : *cmd.Env) {
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

// A stand-in's answer to requests of `method`: these lines, "${id}" the request's id.
inline testkit::EngineInputAnswer On(std::string method, std::vector<std::string> lines,
                                     int times = 0) {
  testkit::EngineInputAnswer a{.method = std::move(method), .times = times};
  for (auto& l : lines) a.lines.push_back(testkit::EngineLine{.out = std::move(l)});
  return a;
}
inline testkit::EngineInputAnswer Reply(std::string method, std::string result, int times = 0) {
  return On(std::move(method), {R"({"id":${id},"result":)" + result + "}"}, times);
}
// `codex app-server` answering with these answers until its input ends.
inline testkit::EngineAnswer Server(std::vector<testkit::EngineInputAnswer> answers) {
  return testkit::EngineAnswer{.prefix = {"app-server"},
                               .input = std::string(testkit::kInputServe),
                               .on_input = std::move(answers)};
}
// An app server whose model list has these entries (a JSON list).
inline testkit::EngineAnswer ModelServer(std::string data) {
  return Server({Reply("initialize", "{}"), Reply("model/list", R"({"data":)" + data + "}")});
}

// A status checker as the chat side makes one, on the stand-ins of an EngineHome, its time on
// a clock the test moves.
class CheckerHome {
 public:
  CheckerHome() {
    c.Sys = home.MakeSys();
    // Every start is counted here, before the process runs: a stand-in killed by a short limit
    // may not live long enough to record its own call.
    c.Sys.Spawn = [inner = c.Sys.Spawn, starts = starts_](const Cmd& cmd) {
      {
        std::lock_guard lk(starts->mu);
        starts->cmds.push_back(cmd);
      }
      return inner(cmd);
    };
    c.Paths = home.MakePaths();
    c.Probe = home.MakeProber();
    c.Log = home.logs().Fn();
    c.Clock = &clock;
  }
  ~CheckerHome() {
    home.ExpectNothingLeft("claude");
    home.ExpectNothingLeft("codex");
    EXPECT_TRUE(home.Refused().empty()) << "refused: " << ::testing::PrintToString(home.Refused());
  }

  // The calls of the tool whose arguments begin with `first`.
  std::vector<testkit::EngineCall> Calls(std::string_view tool, std::string_view first) {
    std::vector<testkit::EngineCall> out;
    for (auto& call : home.engines().Calls(tool)) {
      if (!call.args.empty() && call.args[0] == first) out.push_back(std::move(call));
    }
    return out;
  }
  size_t AppServers() { return Starts("codex", "app-server").size(); }

  // The commands started for the tool (the last part of their path) whose arguments begin with
  // `first`; every command when `first` is empty.
  std::vector<Cmd> Starts(std::string_view tool, std::string_view first = {}) {
    std::vector<Cmd> out;
    std::lock_guard lk(starts_->mu);
    for (const auto& cmd : starts_->cmds) {
      if (!cmd.Path.ends_with("/" + std::string(tool))) continue;
      if (!first.empty() && (cmd.Args.empty() || cmd.Args[0] != first)) continue;
      out.push_back(cmd);
    }
    return out;
  }

  // Finds no engine: PATH names an empty folder.
  void RemoveEngines() {
    std::string empty = home.Sub("empty");
    testkit::MakeDir(empty);
    c.Sys.Getenv = [empty](const std::string& name) {
      return name == "PATH" ? empty : std::string();
    };
  }

 private:
  struct startLog {
    std::mutex mu;
    std::vector<Cmd> cmds;  // guarded by mu
  };
  std::shared_ptr<startLog> starts_ = std::make_shared<startLog>();

 public:
  EngineHome home;
  testkit::EngineStandIns& engines = home.engines();
  base::FakeClock clock;
  Checker c;
};

}  // namespace testing
}  // namespace pelmora::agent
