// The upload part against the real link client and the development service: what the service
// ends up holding when the link fails in the middle of a chat's upload.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/appchat/upload.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/task_group.h"
#include "internal/base/timer.h"
#include "internal/link/client.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/wait.h"

namespace pelmora::appchat {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

// Stands in for the chat manager: holds the chats, wires the link's messages and its going down
// to the uploader the way the manager does, and pumps the pending chats at every `ready`.
class Manager : public UploadHost {
 public:
  // Builds one behind a shared handle, which the uploader's timers hold weakly.
  static std::shared_ptr<Manager> Make(link::Client& client) {
    auto m = std::make_shared<Manager>();
    m->up = std::make_unique<Uploader>(m->mu, *m, client, base::RealClock(), m,
                                       UploadOptions{.Lang = [] { return std::string("ko"); }});
    client.OnMessage = [m = m.get()](link::ServerMsg msg) { m->onServer(std::move(msg)); };
    client.OnDown = [m = m.get()] {
      std::lock_guard lock(m->mu);
      m->on = false;
      m->up->downLocked();
    };
    return m;
  }

  void add(Chat c) {
    std::lock_guard lock(mu);
    pend.insert(c.ID);
    chats[c.ID] = std::move(c);
  }
  Chat get(const std::string& id) {
    std::lock_guard lock(mu);
    return chats.at(id);
  }

  // --- UploadHost (under mu) ---
  Chat* keepChat(std::string_view id) override {
    auto it = chats.find(std::string(id));
    return it == chats.end() ? nullptr : &it->second;
  }
  void touch(std::string_view id) override {
    const Chat& c = chats.at(std::string(id));
    if (c.pending()) {
      pend.insert(c.ID);
    } else {
      pend.erase(c.ID);
    }
  }
  bool hasRun(std::string_view) override { return false; }
  // Every chat here is on disk as it stands.
  std::optional<fileState> saved(std::string_view id) override {
    auto it = chats.find(std::string(id));
    if (it == chats.end()) return std::nullopt;
    return fileState{.items = it->second.Items.size()};
  }
  void leavePending(std::string_view id) override { pend.erase(std::string(id)); }
  bool online() override { return on; }

  std::mutex mu;
  std::unique_ptr<Uploader> up;

 private:
  void onServer(link::ServerMsg msg) {
    if (msg.T == "ready") {
      std::set<std::string> ids;
      {
        std::lock_guard lock(mu);
        on = true;
        up->readyLocked();
        ids = pend;
      }
      for (const std::string& id : ids) up->pump(id);
    } else if (msg.T == "chat_put_ack") {
      up->putAck(msg);
    } else if (msg.T == "chat_gone") {
      up->gone(msg.ChatID);
    }
  }

  std::map<std::string, Chat> chats;
  std::set<std::string> pend;
  bool on = false;
};

Chat chatOf(std::string id, size_t n) {
  Chat c{.ID = std::move(id), .Engine = "codex", .Title = "<제목> & 😀", .Created = 1, .Updated = 2};
  for (size_t i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0:
        c.Items.push_back({.Kind = "user", .Text = "질문 " + std::to_string(i) + " <b>\u2028"});
        break;
      case 1:
        c.Items.push_back(
            {.Kind = "tool", .Name = "desktop_click", .Summary = "누름", .OK = i % 8 == 1});
        break;
      case 2:
        c.Items.push_back({.Kind = "assistant", .Text = "답 " + std::to_string(i) + " 😀"});
        break;
      default:
        c.Items.push_back({.Kind = "error", .Code = "internal", .Detail = "not uploaded"});
    }
  }
  return c;
}

class UploadLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    client_.URL = svc_.WebSocketURL();
    client_.Token = "tok";
    client_.Version = "1.0.0";
    client_.OS = "darwin";
    client_.MinBackoff = 5ms;
    client_.MaxBackoff = 20ms;
    manager_ = Manager::Make(client_);
  }
  void run() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    tasks_.Go([this, ctx] { (void)client_.Run(ctx); });
  }
  void TearDown() override {
    if (cancel_) (*cancel_)();
    tasks_.Wait();
  }

  testkit::DevService svc_{{.token = "tok"}};
  link::Client client_;
  std::shared_ptr<Manager> manager_;
  base::TaskGroup tasks_;
  std::optional<base::CancelFunc> cancel_;
};

// The service stores the second request and the connection drops before its answer arrives.
// After the next `ready` the upload goes on from what the service had confirmed: the service
// ends up with every item once, the same as before, and nothing goes twice over one connection.
TEST_F(UploadLinkTest, ALinkLostMidBatchResumesFromTheConfirmedPosition) {
  using Reply = testkit::ChatPutScript::Reply;
  svc_.ScriptChatPut({.reply = Reply::kOwn});
  svc_.ScriptChatPut({.reply = Reply::kDrop, .store = true});
  const Chat chat = chatOf("c1", 250);
  manager_->add(chat);
  run();

  ASSERT_TRUE(testkit::Eventually([&] { return manager_->get("c1").Have == 250; }, 30s));
  auto held = svc_.Chat("c1");
  ASSERT_TRUE(held);
  ASSERT_EQ(held->items.size(), 250u);
  for (size_t i = 0; i < 250; ++i) {
    ASSERT_EQ(held->items[i], json::Encode(chat.Items[i].forUpload("ko"))) << i;
  }
  EXPECT_EQ(held->title, chat.Title);
  EXPECT_EQ(held->engine, "codex");
  EXPECT_FALSE(held->running);
  EXPECT_TRUE(svc_.ChatPutConflicts().empty());
  EXPECT_TRUE(svc_.ChatPutResends().empty());

  // 0-99 and 100-199 on the first connection (the second dropped), then 100-199 again and
  // 200-249 on the second.
  std::vector<std::pair<size_t, int64_t>> puts;
  for (const testkit::WsFrame& f : svc_.Frames()) {
    if (f.kind != "chat_put") continue;
    auto p = json::Decode<Put>(f.data);
    ASSERT_TRUE(p);
    puts.emplace_back(f.conn, p->From);
  }
  EXPECT_EQ(puts, (std::vector<std::pair<size_t, int64_t>>{{1, 0}, {1, 100}, {2, 100}, {2, 200}}));
}

TEST_F(UploadLinkTest, ChatGoneFromTheServiceStopsTheChat) {
  manager_->add(chatOf("c2", 3));
  run();
  ASSERT_TRUE(testkit::Eventually([&] { return manager_->get("c2").Have == 3; }, 30s));
  ASSERT_TRUE(svc_.SendChatGone("c2"));
  ASSERT_TRUE(testkit::Eventually([&] { return manager_->get("c2").Stopped == "gone"; }, 30s));
}

}  // namespace
}  // namespace pelmora::appchat
