// Many callers at once: prompts, stops, deletions, the list, the link going up and down, on
// the real clock with short saves, while runs end on their own tasks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/appchat/manager.h"
#include "internal/appchat/manager_env.h"
#include "internal/appchat/store.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::appchat {
namespace {

using namespace std::chrono_literals;
using testing::Acked;
using testing::FakeLink;
using testing::Grant;
using testing::TokenCall;

// A runner that plays a short turn as soon as it is asked, honouring stops.
class QuickRunner : public Runner {
 public:
  void Run(const base::Context& ctx, const agent::Spec& spec, agent::Sink& sink) override {
    runs.fetch_add(1);
    sink.Session(spec.RunID, "sess-" + spec.RunID);
    sink.Event(spec.RunID, {.Type = "text_delta", .Text = "on it"});
    sink.Event(spec.RunID, {.Type = "tool_start", .Name = "chrome_navigate"});
    if (ctx.WaitFor(1ms)) {
      sink.Event(spec.RunID, {.Type = "done"});
      return;
    }
    sink.Event(spec.RunID, {.Type = "tool_end", .OK = true});
    sink.Event(spec.RunID, {.Type = "text_delta", .Text = "done"});
    sink.Event(spec.RunID, {.Type = "done", .Finished = true, .Usage = agent::Usage{.In = 1}});
  }
  void Stop(const std::string&) override { stops.fetch_add(1); }
  void StopAll() override {}

  std::atomic<int> runs{0};
  std::atomic<int> stops{0};
};

TEST(ManagerConcurrencyTest, ManyCallersAtOnce) {
  testkit::TempDir tmp;
  auto link = std::make_shared<FakeLink>();
  auto runner = std::make_shared<QuickRunner>();
  std::atomic<int> grants{0};
  auto m = New(Options{
      .Dir = tmp.Sub("chats"), .Link = link, .Runner = runner, .TokenWait = 2s, .FlushEvery = 5ms});
  Manager* raw = m.get();
  link->OnRunToken([raw, &grants](const TokenCall& c) {
    grants.fetch_add(1);
    raw->OnServer(Grant(c.runId));
  });
  link->OnPut([raw](const Put& p) { raw->OnServer(Acked(p)); });
  m->OnServer(link::ServerMsg{.T = "ready", .BootID = "b1"});

  std::vector<std::thread> threads;
  std::atomic<bool> done{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string chat;
      for (int i = 0; i < 25; ++i) {
        SendReq req{.ChatID = chat, .Engine = "claude", .Text = "q" + std::to_string(i)};
        auto id = m->Send(req);
        if (id) {
          chat = *id;
          if (i % 5 == t) m->Stop(chat);
        } else if (id.error().Is(kMissing)) {
          chat.clear();  // deleted meanwhile: a new chat next
        } else {
          EXPECT_TRUE(id.error().Is(kBusy) || id.error().Is(kTooMany)) << id.error().Text();
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) {
      for (const Summary& row : m->List()) {
        auto v = m->Open(row.ID);
        if (v) {
          EXPECT_FALSE(v->Items.empty());
        }
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      m->Down();
      std::this_thread::sleep_for(2ms);
      m->OnServer(link::ServerMsg{.T = "ready", .BootID = i % 7 == 6 ? "b2" : "b1"});
    }
  });
  threads.emplace_back([&] {
    while (!done.load()) {
      for (const Summary& row : m->List()) {
        if (!row.Running) (void)m->Delete(row.ID);
      }
      std::this_thread::sleep_for(3ms);
    }
  });
  for (int i = 0; i < 4; ++i) threads[i].join();
  ASSERT_TRUE(m->WaitRunsForTesting(60s));
  done.store(true);
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();

  EXPECT_FALSE(m->Busy());
  EXPECT_GT(runner->runs.load(), 0);
  // Every token granted went back exactly once.
  std::map<std::string, int> ends;
  for (const auto& e : link->Ends()) ++ends[e.runId];
  EXPECT_EQ(static_cast<int>(ends.size()), grants.load());
  for (const auto& [run, n] : ends) EXPECT_EQ(n, 1) << run;

  // Whatever is left on disk is a whole chat with no step left open.
  m->Shutdown(10s);
  store st(tmp.Sub("chats"));
  (void)st.all([](Chat&& c) {
    EXPECT_FALSE(c.Items.empty()) << c.ID;
    EXPECT_EQ(c.Items.front().Kind, kUser) << c.ID;
    for (const Item& item : c.Items) {
      if (item.Kind == kTool) {
        EXPECT_TRUE(item.OK.has_value()) << c.ID;
      }
    }
  });
}

}  // namespace
}  // namespace pelmora::appchat
