#pragma once

// Test-only: a link and a runner for the chat manager that record what they are asked and
// answer as a test scripts them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/appchat/runner.h"
#include "internal/appchat/upload.h"
#include "internal/base/json.h"
#include "internal/base/latch.h"
#include "internal/base/queue.h"
#include "internal/link/link.h"

namespace pelmora::appchat::testing {

using namespace std::chrono_literals;

// A `run_token` as the link was asked to send it.
struct TokenCall {
  std::string runId;
  std::vector<std::string> active;
  std::string chatId;
  std::vector<link::RunFile> files;
  std::optional<link::RunTarget> target;
  std::string engine;
};

struct RunEndCall {
  std::string runId;
  std::optional<link::RunUsage> usage;
  bool operator==(const RunEndCall&) const = default;
};

// The service link as the manager sees it. Every send is recorded (also a failing one); the
// hooks run inside the send, outside the fake's lock, as the service's answer racing the send
// would.
class FakeLink : public link::Link {
 public:
  base::Status SendRunToken(std::string_view runId, const std::vector<std::string>& active,
                            std::string_view chatId, const std::vector<link::RunFile>& files,
                            const std::optional<link::RunTarget>& target,
                            std::string_view engine) override {
    TokenCall call{std::string(runId), active, std::string(chatId), files, target,
                   std::string(engine)};
    std::function<void(const TokenCall&)> hook;
    bool fail;
    {
      std::lock_guard lk(mu_);
      tokens_.push_back(call);
      note("run_token");
      hook = onRunToken_;
      fail = failRunToken_;
      cv_.notify_all();
    }
    if (fail) return base::Fail("연결 안 됨");
    if (hook) hook(call);
    return {};
  }
  base::Status SendRunEnd(std::string_view runId,
                          const std::optional<link::RunUsage>& usage) override {
    std::lock_guard lk(mu_);
    ends_.push_back({std::string(runId), usage});
    note("run_end " + std::string(runId));
    cv_.notify_all();
    if (failRunEnd_) return base::Fail("연결 안 됨");
    return {};
  }
  base::Status SendChatPut(std::string_view upload) override {
    auto put = base::json::Decode<Put>(upload);
    EXPECT_TRUE(put) << upload;
    std::function<void(const Put&)> hook;
    {
      std::lock_guard lk(mu_);
      if (put) puts_.push_back(*put);
      hook = onPut_;
      cv_.notify_all();
    }
    if (hook && put) hook(*put);
    return {};
  }
  base::Status SendChatDel(std::string_view chatId) override {
    std::lock_guard lk(mu_);
    dels_.emplace_back(chatId);
    note("chat_del " + std::string(chatId));
    cv_.notify_all();
    if (failChatDel_) return base::Fail("연결 안 됨");
    return {};
  }

  std::vector<TokenCall> Tokens() {
    std::lock_guard lk(mu_);
    return tokens_;
  }
  std::vector<RunEndCall> Ends() {
    std::lock_guard lk(mu_);
    return ends_;
  }
  std::vector<Put> Puts() {
    std::lock_guard lk(mu_);
    return puts_;
  }
  std::vector<std::string> Dels() {
    std::lock_guard lk(mu_);
    return dels_;
  }
  // Waits (real time) until n run tokens were asked for; the n-th.
  std::optional<TokenCall> WaitForToken(size_t n = 1) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 20s, [&] { return tokens_.size() >= n; })) return std::nullopt;
    return tokens_[n - 1];
  }

  // Runs inside SendRunToken (after it was recorded), as an answer racing the send would.
  void OnRunToken(std::function<void(const TokenCall&)> hook) {
    std::lock_guard lk(mu_);
    onRunToken_ = std::move(hook);
  }
  // Runs inside SendChatPut.
  void OnPut(std::function<void(const Put&)> hook) {
    std::lock_guard lk(mu_);
    onPut_ = std::move(hook);
  }
  void FailRunToken(bool on) {
    std::lock_guard lk(mu_);
    failRunToken_ = on;
  }
  void FailChatDel(bool on) {
    std::lock_guard lk(mu_);
    failChatDel_ = on;
  }
  void FailRunEnd(bool on) {
    std::lock_guard lk(mu_);
    failRunEnd_ = on;
  }
  // Told "run_token", "run_end <run>" and "chat_del <chat>" as they are sent; set before use.
  std::function<void(const std::string&)> journal;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TokenCall> tokens_;
  std::vector<RunEndCall> ends_;
  std::vector<Put> puts_;
  std::vector<std::string> dels_;
  std::function<void(const TokenCall&)> onRunToken_;
  std::function<void(const Put&)> onPut_;
  bool failRunToken_ = false;
  bool failChatDel_ = false;
  bool failRunEnd_ = false;

  void note(const std::string& what) {
    if (journal) journal(what);
  }
};

// The engine layer's run manager, driven by the test: each Run waits for the steps the test
// feeds it; a stop (Stop, StopAll, the end of the context) ends it with `done`, unless the
// runner ignores stops, in which case only the end of the context does (or, when it ignores
// that too, only the final event the test feeds).
class FakeRunner : public Runner {
 public:
  void Run(const base::Context& ctx, const agent::Spec& spec, agent::Sink& sink) override {
    auto c = std::make_shared<call>();
    c->spec = spec;
    bool closed;
    {
      std::lock_guard lk(mu_);
      runs_.push_back(c);
      closed = closed_;
      if (!closed) byId_[spec.RunID] = c;
      cv_.notify_all();
    }
    // Closed for good: one `done`, and nothing runs.
    if (closed) {
      sink.Event(spec.RunID, agent::Event{.Type = "done"});
      c->returned.Close();
      return;
    }
    base::Queue<step> q = c->steps;
    auto onEnd = ctx.AfterFunc([q]() mutable { q.TryPush(step{.kind = step::kCtx}); });
    for (;;) {
      std::optional<step> s = q.Pop(base::Context::Background());
      if (!s) break;
      if (s->kind == step::kEvent) {
        sink.Event(spec.RunID, *s->ev);
      } else if (s->kind == step::kSession) {
        sink.Session(spec.RunID, s->session);
      } else if (s->kind == step::kEnd) {
        sink.Event(spec.RunID, *s->ev);
        if (s->done) s->done->Close();
        break;
      } else if (s->kind == step::kStop && !ignoreStops) {
        sink.Event(spec.RunID, agent::Event{.Type = "done"});
        break;
      } else if (s->kind == step::kCtx && !ignoreContext) {
        sink.Event(spec.RunID, agent::Event{.Type = "done"});
        break;
      }
      if (s->done) s->done->Close();
    }
    onEnd.Stop();
    c->returned.Close();
  }
  void Stop(const std::string& runID) override {
    std::shared_ptr<call> c;
    {
      std::lock_guard lk(mu_);
      stops_.push_back(runID);
      if (auto it = byId_.find(runID); it != byId_.end()) c = it->second;
    }
    if (c) c->steps.TryPush(step{.kind = step::kStop});
  }
  void StopAll() override {
    std::vector<std::shared_ptr<call>> all;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      ++stopAlls_;
      for (auto& [id, c] : byId_) all.push_back(c);
    }
    for (auto& c : all) c->steps.TryPush(step{.kind = step::kStop});
  }

  // Waits (real time) for the n-th run; its spec.
  agent::Spec WaitForRun(size_t n = 1) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 20s, [&] { return runs_.size() >= n; })) << "no run " << n;
    return runs_.size() >= n ? runs_[n - 1]->spec : agent::Spec{};
  }
  // Hands the run an event and waits until its sink took it.
  void Feed(const std::string& runId, agent::Event ev) {
    push(runId, step{.kind = step::kEvent, .ev = std::move(ev)});
  }
  void Session(const std::string& runId, std::string ref) {
    push(runId, step{.kind = step::kSession, .session = std::move(ref)});
  }
  // Delivers the final event and waits until Run returned.
  void End(const std::string& runId, agent::Event final) {
    push(runId, step{.kind = step::kEnd, .ev = std::move(final)});
    find(runId)->returned.WaitFor(20s);
  }
  // Waits until Run of this run returned.
  bool WaitReturned(const std::string& runId) { return find(runId)->returned.WaitFor(20s); }

  std::vector<std::string> Stops() {
    std::lock_guard lk(mu_);
    return stops_;
  }
  int StopAlls() {
    std::lock_guard lk(mu_);
    return stopAlls_;
  }
  size_t Runs() {
    std::lock_guard lk(mu_);
    return runs_.size();
  }

  bool ignoreStops = false;    // set before the manager runs
  bool ignoreContext = false;  // likewise

 private:
  struct step {
    enum Kind { kEvent, kSession, kEnd, kStop, kCtx } kind = kEvent;
    std::optional<agent::Event> ev;
    std::string session;
    std::shared_ptr<base::Latch> done;
  };
  struct call {
    agent::Spec spec;
    base::Queue<step> steps{64};
    base::Latch returned;
  };

  std::shared_ptr<call> find(const std::string& runId) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 20s, [&] { return byId_.contains(runId); });
    auto it = byId_.find(runId);
    EXPECT_NE(it, byId_.end()) << "no run " << runId;
    return it == byId_.end() ? std::make_shared<call>() : it->second;
  }
  void push(const std::string& runId, step s) {
    auto done = std::make_shared<base::Latch>();
    s.done = done;
    auto c = find(runId);
    EXPECT_TRUE(c->steps.TryPush(std::move(s)));
    EXPECT_TRUE(done->WaitFor(20s)) << "the run did not take the step";
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<call>> runs_;
  std::map<std::string, std::shared_ptr<call>> byId_;
  std::vector<std::string> stops_;
  int stopAlls_ = 0;
  bool closed_ = false;
};

}  // namespace pelmora::appchat::testing
