#pragma once

// Test-only: a home for engine runs with stand-in engines. The engines are found only in the
// test's own folder, and the starter refuses every other executable, so no real engine ever
// runs from a test.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/probe.h"
#include "internal/agent/runner.h"
#include "internal/base/context.h"
#include "internal/testkit/engine_standins.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::agent::testing {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Lines written from any task, read by the test.
class LogLines {
 public:
  LogFn Fn() {
    return [this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    };
  }
  Strings Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  Strings lines_;
};

// What a run reported, in order.
struct Report {
  std::string session;  // set for a Session call
  std::optional<Event> event;
  bool operator==(const Report&) const = default;
};

inline Report SessionReport(std::string ref) { return Report{.session = std::move(ref)}; }
inline Report EventReport(Event e) { return Report{.event = std::move(e)}; }

inline void PrintTo(const Report& r, std::ostream* os) {
  if (!r.event) {
    *os << "session " << r.session;
    return;
  }
  const Event& e = *r.event;
  *os << "event{" << e.Type;
  if (!e.Text.empty()) *os << " text=" << e.Text;
  if (!e.Name.empty()) *os << " name=" << e.Name;
  if (e.OK) *os << " ok=" << *e.OK;
  if (!e.Code.empty()) *os << " code=" << e.Code;
  if (!e.Detail.empty()) *os << " detail=" << e.Detail;
  if (e.Finished) *os << " finished";
  if (e.Usage)
    *os << " usage=" << e.Usage->In << "," << e.Usage->CW << "," << e.Usage->CR << ","
        << e.Usage->Out;
  *os << "}";
}

// A sink that keeps every call and may act on each (from the run's own task).
class RecordingSink : public Sink {
 public:
  std::function<void(const agent::Event&)> onEvent;
  std::function<void(const std::string&)> onSession;

  void Event(const std::string& runID, const agent::Event& ev) override {
    {
      std::lock_guard lk(mu_);
      runIDs_.push_back(runID);
      reports_.push_back(EventReport(ev));
    }
    if (onEvent) onEvent(ev);
  }
  void Session(const std::string& runID, const std::string& ref) override {
    {
      std::lock_guard lk(mu_);
      runIDs_.push_back(runID);
      reports_.push_back(SessionReport(ref));
    }
    if (onSession) onSession(ref);
  }

  std::vector<Report> Reports() const {
    std::lock_guard lk(mu_);
    return reports_;
  }
  Strings RunIDs() const {
    std::lock_guard lk(mu_);
    return runIDs_;
  }
  // The last event (the final one once Run returned).
  agent::Event Final() const {
    std::lock_guard lk(mu_);
    for (auto it = reports_.rbegin(); it != reports_.rend(); ++it) {
      if (it->event) return *it->event;
    }
    return {};
  }
  std::vector<std::string> Sessions() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& r : reports_) {
      if (!r.event) out.push_back(r.session);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Report> reports_;
  Strings runIDs_;
};

// The processes of a process group that still run: neither zombies nor on their way out with a
// kill pending.
inline std::vector<pid_t> LiveInGroup(pid_t pgid) {
  std::vector<pid_t> live;
  for (const auto& name : testkit::ListDir("/proc")) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = testkit::ReadText("/proc/" + name + "/stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) continue;
    char state = (*stat)[close + 2];
    if (state == 'Z' || state == 'X') continue;
    // state ppid pgrp ...
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat->c_str() + close + 3, "%d %d", &ppid, &pgrp) != 2 || pgrp != pgid) {
      continue;
    }
    bool killing = false;
    if (auto status = testkit::ReadText("/proc/" + name + "/status")) {
      for (const auto& line : testkit::Lines(*status)) {
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
          unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
          killing = killing || ((mask >> (SIGKILL - 1)) & 1);
        }
      }
    }
    if (!killing) live.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return live;
}

// Stand-in engines in a temporary folder and everything a run needs around them.
class EngineHome {
 public:
  EngineHome()
      : engines_(tmp_.Sub("standins")),
        bin_(tmp_.Sub("bin")),
        claude_(testkit::InstallEngine(bin_, "claude")),
        codex_(testkit::InstallEngine(bin_, "codex")) {
    testkit::MakeDir(tmp_.Sub("home"));
    testkit::MakeDir(tmp_.Sub("sysroot"));
  }

  testkit::EngineStandIns& engines() { return engines_; }
  const std::string& claude() const { return claude_; }
  const std::string& codex() const { return codex_; }
  const std::string& bin() const { return bin_; }
  std::string Sub(std::string_view rel) const { return tmp_.Sub(rel); }
  LogLines& logs() { return logs_; }

  // Finds engines only in bin(); starts only what lies there, with short waits for output a
  // process leaves behind. Every refused start is kept.
  agent::Sys MakeSys() {
    agent::Sys s;
    s.GOOS = "darwin";
    s.Home = tmp_.Sub("home");
    std::string path = bin_;
    s.Getenv = [path](const std::string& name) { return name == "PATH" ? path : std::string(); };
    std::vector<std::string> env = {"HOME=" + tmp_.Sub("home"),
                                    "PELMORA_STANDIN_DIR=" + engines_.dir(), "LANG=C"};
    s.Environ = [env] { return env; };
    s.SystemRoot = tmp_.Sub("sysroot");
    Starter spawn = Spawner({.OutputWait = 300ms, .CloseAfterKill = 300ms});
    std::string allowed = bin_ + "/";
    auto refused = refused_;
    s.Spawn = [spawn, allowed, refused](const Cmd& cmd) -> base::Result<std::shared_ptr<Proc>> {
      if (!cmd.Path.starts_with(allowed) || cmd.Path.find("/../") != std::string::npos) {
        std::lock_guard lk(refused->mu);
        refused->paths.push_back(cmd.Path);
        return base::Fail("refused to start " + cmd.Path + " in a test");
      }
      return spawn(cmd);
    };
    return s;
  }

  agent::Paths MakePaths() const { return layout(tmp_.Sub("engines")); }

  std::shared_ptr<Prober> MakeProber() {
    auto p = std::make_shared<Prober>();
    p->Sys = MakeSys();
    p->Paths = MakePaths();
    p->Log = logs_.Fn();
    return p;
  }

  // A run manager as the chat side builds one, with durations short enough for tests: a long
  // silence and turn limit (tests that need them set their own) and a short grace.
  std::unique_ptr<Runner> MakeRunner() {
    auto r = std::make_unique<Runner>();
    r->Sys = MakeSys();
    r->Paths = MakePaths();
    r->Probe = MakeProber();
    r->Log = logs_.Fn();
    r->MaxStall = 120s;
    r->MaxTurn = 240s;
    r->KillAfter = 300ms;
    return r;
  }

  Strings Refused() const {
    std::lock_guard lk(refused_->mu);
    return refused_->paths;
  }

  // Every engine process started so far, and whatever it left in its group, has ended.
  void ExpectNothingLeft(std::string_view tool) const {
    for (const auto& call : engines_.Calls(tool)) {
      EXPECT_TRUE(LiveInGroup(call.pgid).empty())
          << tool << " " << ::testing::PrintToString(call.args) << " left its group running";
    }
  }

  // The run files left in the prompts folder.
  Strings RunFiles() const {
    Strings out;
    for (const auto& name : testkit::ListDir(MakePaths().promptsDir())) {
      if (name.starts_with("run-")) out.push_back(name);
    }
    return out;
  }

 private:
  struct refusals {
    std::mutex mu;
    Strings paths;
  };
  testkit::TempDir tmp_;
  testkit::EngineStandIns engines_;
  std::string bin_;
  std::string claude_;
  std::string codex_;
  LogLines logs_;
  std::shared_ptr<refusals> refused_ = std::make_shared<refusals>();
};

// A spec for a run.
inline Spec MakeSpec(std::string engine, std::string text = "hello") {
  return Spec{.RunID = "run-1",
              .Engine = std::move(engine),
              .Text = std::move(text),
              .RunToken = "tok-3f9a-SECRET",
              .McpURL = "https://svc.example/mcp/run-1",
              .Lang = "ko"};
}

// Claude Code's stream-JSON lines.
namespace claude {
inline std::string Text(std::string_view text) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
         std::string(text) + R"("}}})";
}
inline const std::string kEnd =
    R"({"type":"result","subtype":"success","is_error":false,"result":"ok","usage":{"input_tokens":1,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"output_tokens":4}})";
inline const std::string kRateLimited =
    R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})";
inline const std::string kBash =
    R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"tool_use","name":"Bash"}}})";
inline std::string Failed(std::string_view result) {
  return R"({"type":"result","is_error":true,"result":")" + std::string(result) + R"("})";
}
}  // namespace claude

// Codex exec's JSON lines.
namespace codex {
inline std::string Thread(std::string_view id) {
  return R"({"type":"thread.started","thread_id":")" + std::string(id) + R"("})";
}
inline std::string Message(std::string_view text) {
  return R"({"type":"item.completed","item":{"id":"m1","type":"agent_message","text":")" +
         std::string(text) + R"("}})";
}
inline const std::string kTurnDone = R"({"type":"turn.completed","usage":{"input_tokens":5}})";
inline std::string Error(std::string_view message) {
  return R"({"type":"error","message":")" + std::string(message) + R"("})";
}
inline const std::string kShell =
    R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"echo PROBE_OK"}})";
}  // namespace codex

}  // namespace pelmora::agent::testing
