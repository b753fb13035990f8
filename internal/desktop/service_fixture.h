#pragma once

// A desktop-tool service for tests: fake engine processes whose tool calls a test answers, fake
// subcommands, a hand-moved clock and an app folder of its own.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/timer.h"
#include "internal/desktop/consent.h"
#include "internal/desktop/engine.h"
#include "internal/desktop/service.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::desktop {

// One tool call a fake engine received.
struct fakeCall {
  int engine = 0;  // which start made the engine, from 1
  bool headed = false;
  std::string tool;
  std::string args;
  base::Duration limit{};
};

// One engine start or subcommand.
struct fakeStart {
  std::vector<std::string> env;
  bool headed = false;
};

// A tool result whose only item is this text.
inline toolResult textAnswer(std::string text, bool isError = false) {
  return toolResult{.content = {{.type = "text", .text = std::move(text)}}, .isError = isError};
}

// An engine error answer with this error object (JSON text).
inline toolResult errorAnswer(std::string errorObject) {
  return textAnswer(R"({"error":)" + errorObject + "}", true);
}

class ServiceTest : public ::testing::Test {
 protected:
  // The service, built on first use from `cfg` (change it before).
  Service& svc() {
    if (!svc_) {
      svc_ = New(cfg);
      svc_->OnState = [this](const State& s) {
        std::lock_guard lk(mu_);
        states_.push_back(base::json::Encode(s));
      };
    }
    return *svc_;
  }
  std::shared_ptr<Service> shared() {
    svc();
    return svc_;
  }

  // A new service (built on next use) and no calls recorded.
  void resetService() {
    svc_.reset();
    std::lock_guard lk(mu_);
    calls_.clear();
  }

  void allow() { ASSERT_TRUE(SaveConsent(dir_, "allowed", "", false)); }

  // Answers every tool call from now on.
  void answer(std::function<base::Result<toolResult>(const fakeCall&)> fn) {
    std::lock_guard lk(mu_);
    answer_ = std::move(fn);
  }

  std::string call(std::string_view tool, std::string_view args = "{}",
                   const base::Context& ctx = base::Context::Background()) {
    return base::json::Encode(svc().Call(ctx, tool, args));
  }

  std::vector<fakeCall> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<fakeCall> callsOf(std::string_view tool) {
    std::vector<fakeCall> out;
    for (auto& c : calls()) {
      if (c.tool == tool) out.push_back(c);
    }
    return out;
  }
  std::vector<std::vector<std::string>> subcommands() {
    std::lock_guard lk(mu_);
    return cli_;
  }
  std::vector<fakeStart> starts() {
    std::lock_guard lk(mu_);
    return starts_;
  }
  std::vector<enginePtr> engines() {
    std::lock_guard lk(mu_);
    return engines_;
  }
  // What the fake `permissions` prints from now on.
  void setPermissions(std::string out) {
    std::lock_guard lk(mu_);
    permissions_ = std::move(out);
  }
  // A `permissions` answer with these state words.
  static std::string permsOut(std::string_view ax, std::string_view screen) {
    return R"({"ok":true,"data":{"accessibility":{"state":")" + std::string(ax) +
           R"("},"screen_recording":{"state":")" + std::string(screen) + R"("}}})";
  }
  // Lets the running guide reach its wait, then moves time past its life: its next poll ends
  // it (unless it already read Accessibility granted).
  void expireGuide() {
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    clock_.Advance(svc().config().GuideFor + svc().config().PollEvery);
    ASSERT_TRUE(testkit::Eventually([&] { return !svc().GuideOpen(); }));
  }
  // The panes opened so far.
  std::vector<std::string> panes() {
    std::lock_guard lk(mu_);
    return panes_;
  }
  std::vector<std::string> states() {
    std::lock_guard lk(mu_);
    return states_;
  }
  std::vector<std::string> logLines() {
    return testkit::Lines(testkit::ReadText(dir_ + "/desktop-calls.log").value_or(""));
  }
  // The log line without its time.
  static std::string untimed(const std::string& line) {
    auto doc = base::json::Document::Parse(line);
    EXPECT_TRUE(doc) << line;
    size_t at = line.find(R"(,"tool")");
    return "{" + line.substr(at + 1);
  }

  testkit::TempDir tmp_;
  std::string dir_ = tmp_.Sub("App");
  base::FakeClock clock_;
  std::string permissions_ =  // guarded by mu_ once the service runs
      R"({"ok":true,"data":{"accessibility":{"state":"granted"},"screen_recording":{"state":"granted"}}})";
  std::string startError_;                    // engine starts fail with this error while it is set
  std::function<void(bool headed)> onStart_;  // runs inside each start

  Config cfg{
      .GOOS = "darwin",
      .Dir = dir_,
      .Available = true,
      .Locate = [] { return base::Result<std::string>("/bundle/Contents/Helpers/agent-desktop"); },
      .OpenSettings =
          [this](const std::string& anchor) {
            std::lock_guard lk(mu_);
            panes_.push_back(anchor);
            return base::Status();
          },
      .Clock = &clock_,
      .Runner = {.start = [this](const std::string&, const std::string&,
                                 const std::vector<std::string>& env, base::Duration,
                                 bool headed) { return start(env, headed); },
                 .cli = [this](base::Duration, const std::string&, const std::string&,
                               const std::vector<std::string>&,
                               const std::vector<std::string>& args) { return subcommand(args); }},
  };

 private:
  base::Result<enginePtr> start(const std::vector<std::string>& env, bool headed) {
    if (onStart_) onStart_(headed);
    int n;
    {
      std::lock_guard lk(mu_);
      starts_.push_back({env, headed});
      if (!startError_.empty()) return base::Fail(startError_);
      n = static_cast<int>(starts_.size());
    }
    auto e = engine::FakeForTesting(
        [this, n, headed](std::string_view tool, std::string_view args, base::Duration limit) {
          fakeCall c{n, headed, std::string(tool), std::string(args), limit};
          std::function<base::Result<toolResult>(const fakeCall&)> fn;
          {
            std::lock_guard lk(mu_);
            calls_.push_back(c);
            fn = answer_;
          }
          if (fn) return fn(c);
          return base::Result<toolResult>(textAnswer(R"({"data":{}})"));
        });
    std::lock_guard lk(mu_);
    engines_.push_back(e);
    return e;
  }

  cliResult subcommand(const std::vector<std::string>& args) {
    std::lock_guard lk(mu_);
    cli_.push_back(args);
    if (args.size() >= 2 && args[0] == "session" && args[1] == "start") {
      return {.out = R"({"ok":true,"data":{"session_id":"sess-)" + std::to_string(cli_.size()) +
                     R"("}})"};
    }
    if (args == std::vector<std::string>{"permissions"}) return {.out = permissions_};
    return {};
  }

  std::mutex mu_;
  std::function<base::Result<toolResult>(const fakeCall&)> answer_;  // guarded by mu_
  std::vector<fakeCall> calls_;                                      // guarded by mu_
  std::vector<std::vector<std::string>> cli_;                        // guarded by mu_
  std::vector<fakeStart> starts_;                                    // guarded by mu_
  std::vector<enginePtr> engines_;                                   // guarded by mu_
  std::vector<std::string> states_;                                  // guarded by mu_
  std::vector<std::string> panes_;                                   // guarded by mu_
  std::shared_ptr<Service> svc_;
};

}  // namespace pelmora::desktop
