#pragma once

// Test-only: a chat manager on a hand-moved clock, a fake link and a fake runner, with
// everything its hooks were given.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/appchat/manager.h"
#include "internal/appchat/manager_fakes.h"
#include "internal/appchat/store.h"
#include "internal/base/timer.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::appchat::testing {

// What the manager handed to its hooks and its link, in one order, from any task.
class Journal {
 public:
  void add(std::string what) {
    std::lock_guard lk(mu_);
    all_.push_back(std::move(what));
  }
  std::vector<std::string> all() const {
    std::lock_guard lk(mu_);
    return all_;
  }
  // The entries that begin with `prefix`, without it.
  std::vector<std::string> with(std::string_view prefix) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : all_) {
      if (e.starts_with(prefix)) out.push_back(e.substr(prefix.size()));
    }
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    all_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> all_;
};

// The service's acknowledgment of a whole upload: it now has every item the request carried.
inline link::ServerMsg Acked(const Put& p) {
  return link::ServerMsg{.T = "chat_put_ack",
                         .OK = true,
                         .ReqID = p.ReqID,
                         .ChatID = p.ChatID,
                         .Have = p.From + static_cast<int64_t>(p.Items.size())};
}

inline link::ServerMsg Grant(const std::string& runId) {
  return link::ServerMsg{.T = "run_token_ack",
                         .RunID = runId,
                         .OK = true,
                         .Token = "tok-" + runId,
                         .McpURL = "https://svc.example/mcp",
                         .Memo = "메모"};
}

inline link::ServerMsg Refusal(const std::string& runId, std::string error) {
  return link::ServerMsg{
      .T = "run_token_ack", .RunID = runId, .OK = false, .Error = std::move(error)};
}

inline std::string formatEnd(const End& e) {
  return e.ChatID + " " + e.Engine + " code=" + e.Code + " title=" + e.Title +
         (e.Failed ? " failed" : "") + (e.Stopped ? " stopped" : "");
}

// One manager and its surroundings. Settings are changed before the first mgr() call.
//
// The journal holds "log <line>", "emit <name> <json>", "ended <End>", and from the link
// "run_token", "run_end <run>" and "chat_del <chat>".
struct Env {
  testkit::TempDir tmp;
  std::string dir = tmp.Sub("chats");
  base::FakeClock clock;
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  Journal journal;
  std::string lang = "ko";
  std::function<std::string(std::string_view, const base::Latch&)> hold;
  base::Duration tokenWait{};
  base::Duration flushEvery{};
  std::string runsFile = tmp.Sub("chat-runs.json");
  std::string reserve;  // no room kept unless a test sets it
  uint64_t reserveSize = 0;
  std::shared_ptr<Manager> m;  // last, so it goes first

  Env() {
    link->journal = [this](const std::string& what) { journal.add(what); };
  }

  Manager& mgr() {
    if (!m) {
      m = New(
          Options{.Dir = dir,
                  .Link = link,
                  .Runner = runner,
                  .Lang = [l = lang] { return l; },
                  .Log = [this](std::string_view line) { journal.add("log " + std::string(line)); },
                  .Emit =
                      [this](std::string_view name, std::string_view json) {
                        journal.add("emit " + std::string(name) + " " + std::string(json));
                      },
                  .Ended = [this](const End& e) { journal.add("ended " + formatEnd(e)); },
                  .Clock = &clock,
                  .Hold = hold,
                  .TokenWait = tokenWait,
                  .FlushEvery = flushEvery,
                  .RunsFile = runsFile,
                  .Reserve = reserve,
                  .ReserveSize = reserveSize});
    }
    return *m;
  }

  // Every run token is granted at once, as its request is sent.
  void grantAll() {
    Manager* raw = &mgr();
    link->OnRunToken([raw](const TokenCall& c) { raw->OnServer(Grant(c.runId)); });
  }
  // Every upload is acknowledged at once, as the service would.
  void ackAll() {
    Manager* raw = &mgr();
    link->OnPut([raw](const Put& p) { raw->OnServer(Acked(p)); });
  }
  void ready(std::string boot = "boot-1") {
    mgr().OnServer(link::ServerMsg{.T = "ready", .BootID = std::move(boot)});
  }
  std::string send(SendReq req) {
    auto id = mgr().Send(std::move(req));
    EXPECT_TRUE(id) << base::ErrorText(id);
    return id ? *id : std::string();
  }
  bool idle() { return mgr().WaitRunsForTesting(std::chrono::seconds(20)); }

  int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch())
        .count();
  }
  void save(const Chat& c) { ASSERT_TRUE(store(dir).save(c)) << c.ID; }
  std::optional<Chat> load(const std::string& id) {
    auto c = store(dir).load(id);
    if (!c) return std::nullopt;
    return *c;
  }
  std::vector<std::string> emits(std::string_view name) {
    return journal.with("emit " + std::string(name) + " ");
  }
  std::vector<std::string> logs() { return journal.with("log "); }
};

// The items' kinds, with a tool step's outcome (`tool:open`, `tool:ok`, `tool:failed`) and an
// error's code (`error:app_closed`).
inline std::vector<std::string> Kinds(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& i : items) {
    std::string k = i.Kind;
    if (i.Kind == kTool) k += i.OK ? (*i.OK ? ":ok" : ":failed") : ":open";
    if (i.Kind == kError) k += ":" + i.Code;
    out.push_back(k);
  }
  return out;
}

inline SendReq Prompt(std::string text = "hello", std::string engine = "claude") {
  return SendReq{.Engine = std::move(engine), .Text = std::move(text)};
}

// A settled chat as its file holds it: a prompt and its answer, all uploaded.
inline Chat StoredChat(std::string id, int64_t updated, std::string engine = "claude") {
  Chat c{.ID = std::move(id),
         .Engine = std::move(engine),
         .Title = "제목",
         .Items = {{.Kind = "user", .Text = "q"}, {.Kind = "assistant", .Text = "a"}},
         .Created = updated,
         .Updated = updated};
  c.Have = static_cast<int64_t>(c.Items.size());
  return c;
}

}  // namespace pelmora::appchat::testing
