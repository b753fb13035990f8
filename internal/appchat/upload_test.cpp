#include "internal/appchat/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/timer.h"

namespace pelmora::appchat {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

// The link as the uploader sees it: every chat_put it was handed, decoded.
class FakeLink : public link::Link {
 public:
  base::Status SendRunToken(std::string_view, const std::vector<std::string>&, std::string_view,
                            const std::vector<link::RunFile>&,
                            const std::optional<link::RunTarget>&, std::string_view) override {
    return base::Fail("not for uploads");
  }
  base::Status SendRunEnd(std::string_view, const std::optional<link::RunUsage>&) override {
    return base::Fail("not for uploads");
  }
  base::Status SendChatDel(std::string_view) override { return base::Fail("not for uploads"); }
  base::Status SendChatPut(std::string_view upload) override {
    auto put = json::Decode<Put>(upload);
    EXPECT_TRUE(put) << upload;
    std::function<void(const Put&)> hook;
    {
      std::lock_guard lock(mu);
      raw.emplace_back(upload);
      puts.push_back(*put);
      hook = on_put;
    }
    if (hook) hook(*put);
    if (fail) return base::Fail("연결 안 됨");
    return {};
  }

  size_t count() {
    std::lock_guard lock(mu);
    return puts.size();
  }
  Put last() {
    std::lock_guard lock(mu);
    return puts.back();
  }

  std::mutex mu;
  std::vector<std::string> raw;
  std::vector<Put> puts;
  bool fail = false;
  std::function<void(const Put&)> on_put;  // runs inside SendChatPut, as an early answer would
};

// The chat manager as the uploader sees it: chats in memory, the pending set, runs, online.
struct Host : UploadHost {
  Chat* keepChat(std::string_view id) override {
    auto it = chats.find(std::string(id));
    return it == chats.end() ? nullptr : &it->second;
  }
  void touch(std::string_view id) override { ++touched[std::string(id)]; }
  bool hasRun(std::string_view id) override { return runs.contains(std::string(id)); }
  // Every item and the running flag are on disk unless a test says otherwise.
  std::optional<fileState> saved(std::string_view id) override {
    if (auto it = files.find(std::string(id)); it != files.end()) return it->second;
    auto it = chats.find(std::string(id));
    if (it == chats.end()) return std::nullopt;
    return fileState{.items = it->second.Items.size(), .running = hasRun(id)};
  }
  void leavePending(std::string_view id) override { left.insert(std::string(id)); }
  bool online() override { return on; }

  std::mutex mu;
  std::map<std::string, Chat> chats;
  std::map<std::string, int> touched;
  std::set<std::string> runs;
  std::map<std::string, std::optional<fileState>> files;
  std::set<std::string> left;
  bool on = true;
};

// `n` settled items, prompts and replies in turn.
std::vector<Item> settledItems(size_t n) {
  std::vector<Item> items;
  for (size_t i = 0; i < n; ++i) {
    items.push_back(i % 2 == 0 ? Item{.Kind = "user", .Text = "q" + std::to_string(i)}
                               : Item{.Kind = "assistant", .Text = "a" + std::to_string(i)});
  }
  return items;
}

class UploadTest : public ::testing::Test {
 protected:
  UploadTest() {
    host_ = std::make_shared<Host>();
    up_ = std::make_unique<Uploader>(
        host_->mu, *host_, link_, clock_, host_,
        UploadOptions{.Lang = [] { return std::string("en"); },
                      .Log = [this](std::string_view line) { logs_.emplace_back(line); }});
  }

  Chat& addChat(std::string id, std::vector<Item> items, int64_t have = 0) {
    Chat& c = host_->chats[id];
    c = Chat{.ID = id,
             .Engine = "claude",
             .Model = "opus",
             .Title = "제목",
             .Items = std::move(items),
             .Have = have};
    return c;
  }
  Chat& chat(const std::string& id) { return host_->chats.at(id); }

  // Answers a request as the service would.
  void ack(const Put& p, bool ok, std::string error = "", std::optional<int64_t> have = {}) {
    up_->putAck(link::ServerMsg{.T = "chat_put_ack",
                                .OK = ok,
                                .Error = std::move(error),
                                .ReqID = p.ReqID,
                                .ChatID = p.ChatID,
                                .Have = have});
  }
  void ackOk(const Put& p) { ack(p, true, "", p.From + static_cast<int64_t>(p.Items.size())); }
  void ready() {
    std::lock_guard lock(host_->mu);
    host_->on = true;
    up_->readyLocked();
  }
  void down() {
    std::lock_guard lock(host_->mu);
    host_->on = false;
    up_->downLocked();
  }

  base::FakeClock clock_;
  FakeLink link_;
  std::shared_ptr<Host> host_;
  std::vector<std::string> logs_;
  std::unique_ptr<Uploader> up_;
};

TEST_F(UploadTest, SettledItemsGoInRequestsOfAHundredEachAfterTheLastWasAnswered) {
  addChat("c1", settledItems(250));
  up_->pump("c1");
  up_->pump("c1");  // one request at a time
  ASSERT_EQ(link_.count(), 1u);
  Put first = link_.last();
  EXPECT_EQ(first.From, 0);
  EXPECT_EQ(first.Items.size(), 100u);
  EXPECT_EQ(first.Title, "제목");
  EXPECT_EQ(first.Engine, "claude");
  EXPECT_EQ(first.Model, "opus");
  EXPECT_FALSE(first.Running);
  EXPECT_EQ(first.Items[0], (Item{.Kind = "user", .Text = "q0"}));
  EXPECT_EQ(first.ReqID.size(), 22u);

  ackOk(first);
  ASSERT_EQ(link_.count(), 2u);
  Put second = link_.last();
  EXPECT_EQ(second.From, 100);
  EXPECT_EQ(second.Items.size(), 100u);
  EXPECT_EQ(second.Title, "");
  EXPECT_NE(second.ReqID, first.ReqID);
  EXPECT_THAT(link_.raw[1], ::testing::Not(::testing::HasSubstr("\"title\"")));

  ackOk(second);
  ASSERT_EQ(link_.count(), 3u);
  EXPECT_EQ(link_.last().From, 200);
  EXPECT_EQ(link_.last().Items.size(), 50u);
  ackOk(link_.last());
  EXPECT_EQ(link_.count(), 3u);
  EXPECT_EQ(chat("c1").Have, 250);
  EXPECT_EQ(host_->touched["c1"], 3);
  EXPECT_TRUE(host_->left.contains("c1"));
}

TEST_F(UploadTest, TheRequestIsTheJsonObjectTheLinkSends) {
  addChat("c1", {{.Kind = "user", .Attachments = {{.ID = "img-1"}}},
                 {.Kind = "error", .Code = "internal", .Detail = "secret detail"}});
  chat("c1").Model = "";
  up_->pump("c1");
  ASSERT_EQ(link_.count(), 1u);
  std::string want = R"({"reqId":")" + link_.last().ReqID +
                     R"(","chatId":"c1","engine":"claude","title":"제목","from":0,"items":[)"
                     R"x({"kind":"user","text":"(1 photo)"},{"kind":"error","code":"internal"}],)x"
                     R"("running":false})";
  EXPECT_EQ(link_.raw[0], want);
}

TEST_F(UploadTest, ARequestStopsBeforeTheItemThatWouldPassTwoHundredThousandUnits) {
  std::vector<Item> items;
  for (int i = 0; i < 5; ++i) {
    items.push_back({.Kind = "assistant", .Text = std::string(45000, 'a')});
  }
  items.push_back({.Kind = "assistant", .Text = std::string(60000, 'b')});  // cut to 50,000
  addChat("c1", items);
  up_->pump("c1");
  EXPECT_EQ(link_.last().Items.size(), 4u);  // 180,000; a fifth would make 225,000
  ackOk(link_.last());
  EXPECT_EQ(link_.last().From, 4);
  ASSERT_EQ(link_.last().Items.size(), 2u);  // 45,000 + 50,000
  EXPECT_EQ(link_.last().Items[1].Text.size(), 50000u);
}

TEST_F(UploadTest, WhileRunningTheGrowingReplyAndEverythingFromARunningToolStepWait) {
  addChat("c1", {{.Kind = "user", .Text = "q"},
                 {.Kind = "assistant", .Text = "looking"},
                 {.Kind = "tool", .Name = "a", .OK = true},
                 {.Kind = "tool", .Name = "b"},
                 {.Kind = "assistant", .Text = "still"}});
  host_->runs.insert("c1");
  up_->pump("c1");
  Put p = link_.last();
  EXPECT_EQ(p.Items.size(), 3u);
  EXPECT_TRUE(p.Running);
  ackOk(p);
  EXPECT_EQ(link_.count(), 1u);  // nothing more is settled and the flag is known

  chat("c1").Items[3].OK = false;  // the step ends; the reply at the end still grows
  up_->pump("c1");
  ASSERT_EQ(link_.count(), 2u);
  EXPECT_EQ(link_.last().From, 3);
  EXPECT_EQ(link_.last().Items.size(), 1u);
  ackOk(link_.last());

  host_->runs.erase("c1");  // the run ends: the reply is settled
  up_->pump("c1");
  ASSERT_EQ(link_.count(), 3u);
  EXPECT_EQ(link_.last().Items, (std::vector<Item>{{.Kind = "assistant", .Text = "still"}}));
  EXPECT_FALSE(link_.last().Running);
  ackOk(link_.last());
  EXPECT_EQ(link_.count(), 3u);
  EXPECT_TRUE(host_->left.contains("c1"));
}

TEST_F(UploadTest, AfterARunEverythingAcknowledgedGetsOneRequestWithNoItemsAndRunningFalse) {
  addChat("c1", {{.Kind = "user", .Text = "q"}, {.Kind = "tool", .Name = "a", .OK = true}});
  host_->runs.insert("c1");
  up_->pump("c1");
  ackOk(link_.last());
  up_->pump("c1");
  EXPECT_EQ(link_.count(), 1u);
  EXPECT_FALSE(host_->left.contains("c1"));  // running: still pending

  host_->runs.erase("c1");
  up_->pump("c1");
  ASSERT_EQ(link_.count(), 2u);
  EXPECT_EQ(link_.last().From, 2);
  EXPECT_TRUE(link_.last().Items.empty());
  EXPECT_FALSE(link_.last().Running);
  EXPECT_THAT(link_.raw.back(), ::testing::HasSubstr(R"("items":[],"running":false)"));
  ackOk(link_.last());
  EXPECT_EQ(link_.count(), 2u);
  EXPECT_TRUE(host_->left.contains("c1"));
}

TEST_F(UploadTest, TooBigHalvesTheRequestDownToSingleItemsThenStopsTheChat) {
  addChat("c1", settledItems(7));
  up_->pump("c1");
  EXPECT_EQ(link_.last().Items.size(), 7u);
  ack(link_.last(), false, "too_big", 0);
  ASSERT_EQ(link_.count(), 2u);
  EXPECT_EQ(link_.last().From, 0);
  EXPECT_EQ(link_.last().Items.size(), 3u);
  EXPECT_EQ(chat("c1").Have, 0);
  EXPECT_EQ(host_->touched["c1"], 0);  // not saved
  ackOk(link_.last());
  EXPECT_EQ(link_.last().Items.size(), 3u);
  ackOk(link_.last());
  EXPECT_EQ(link_.last().From, 6);
  EXPECT_EQ(link_.last().Items.size(), 1u);

  ack(link_.last(), false, "too_big");
  EXPECT_EQ(chat("c1").Stopped, "too_big");
  EXPECT_EQ(host_->touched["c1"], 3);
  EXPECT_EQ(logs_, (std::vector<std::string>{"대화 올리기 멈춤: too_big"}));
  up_->pump("c1");
  EXPECT_EQ(link_.count(), 4u);
  EXPECT_TRUE(host_->left.contains("c1"));
}

TEST_F(UploadTest, OtherRefusalsStopTheChatForGood) {
  for (auto [error, reason] :
       {std::pair{"full", "full"}, {"", "bad"}, {"weird_code", "weird_code"}}) {
    SCOPED_TRACE(error);
    logs_.clear();
    addChat("c1", settledItems(2));
    up_->pump("c1");
    ack(link_.last(), false, error, 2);
    EXPECT_EQ(chat("c1").Stopped, reason);
    EXPECT_EQ(chat("c1").Have, 0);  // `have` of a refusal is not taken
    EXPECT_EQ(logs_, (std::vector<std::string>{std::string("대화 올리기 멈춤: ") + reason}));
    size_t before = link_.count();
    up_->pump("c1");
    EXPECT_EQ(link_.count(), before);
  }
}

TEST_F(UploadTest, BusyWaitsTenSecondsThenSendsTheSameItemsAgain) {
  addChat("c1", settledItems(3));
  up_->pump("c1");
  Put first = link_.last();
  ack(first, false, "busy", 0);
  EXPECT_EQ(link_.count(), 1u);
  clock_.Advance(9999ms);
  up_->pump("c1");
  EXPECT_EQ(link_.count(), 1u);
  clock_.Advance(1ms);
  ASSERT_EQ(link_.count(), 2u);
  EXPECT_EQ(link_.last().From, first.From);
  EXPECT_EQ(link_.last().Items, first.Items);
  EXPECT_NE(link_.last().ReqID, first.ReqID);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(UploadTest, NoAnswerInThirtySecondsPausesEveryChatUntilTheNextReady) {
  addChat("c1", settledItems(2));
  addChat("c2", settledItems(2));
  addChat("c3", settledItems(2));
  up_->pump("c1");
  clock_.Advance(10s);
  up_->pump("c2");
  Put p1 = link_.puts[0];
  clock_.Advance(20s);  // c1's answer is late
  EXPECT_EQ(logs_, (std::vector<std::string>{"대화 올리기에 서버 답이 없어 다음 연결까지 쉼"}));
  up_->pump("c3");
  EXPECT_EQ(link_.count(), 2u);  // paused for every chat
  clock_.Advance(10s);           // c2's answer is late too: no second line for one pause
  EXPECT_EQ(logs_.size(), 1u);
  {
    std::lock_guard lock(host_->mu);
    EXPECT_TRUE(up_->pausedLocked());
  }

  ackOk(p1);  // too late: its request was given up
  EXPECT_EQ(chat("c1").Have, 0);
  EXPECT_EQ(host_->touched["c1"], 0);

  ready();
  for (const char* id : {"c1", "c2", "c3"}) up_->pump(id);
  ASSERT_EQ(link_.count(), 5u);
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(link_.puts[i].From, 0);

  // A new pause logs again.
  clock_.Advance(30s);
  EXPECT_EQ(logs_.size(), 2u);
}

TEST_F(UploadTest, APanelPromptEndsThePause) {
  addChat("c1", settledItems(2));
  up_->pump("c1");
  clock_.Advance(30s);
  up_->pump("c1");
  EXPECT_EQ(link_.count(), 1u);
  {
    std::lock_guard lock(host_->mu);
    up_->resumeLocked();
  }
  up_->pump("c1");
  EXPECT_EQ(link_.count(), 2u);
}

TEST_F(UploadTest, HaveFromTheAnswerIsBroughtIntoRangeAndGapMovesItBack) {
  addChat("c1", settledItems(150));
  up_->pump("c1");
  ack(link_.last(), true, "", 999);
  EXPECT_EQ(chat("c1").Have, 150);
  EXPECT_EQ(link_.count(), 1u);
  // Uploads never pass the file, so only a file replaced behind the app's back gets here: a
  // line in the log, once.
  EXPECT_EQ(logs_,
            (std::vector<std::string>{"서버가 대화 파일보다 많은 항목을 가짐: c1 (999 > 150)"}));

  chat("c1").Items.push_back({.Kind = "user", .Text = "more"});
  up_->pump("c1");
  EXPECT_EQ(link_.last().From, 150);
  ack(link_.last(), false, "gap", 40);  // the service lost some: go on from where it is
  EXPECT_EQ(chat("c1").Have, 40);
  ASSERT_EQ(link_.count(), 3u);
  EXPECT_EQ(link_.last().From, 40);
  EXPECT_EQ(link_.last().Items.size(), 100u);

  ack(link_.last(), true, "", -5);
  EXPECT_EQ(chat("c1").Have, 0);
  int touched = host_->touched["c1"];
  size_t sent = link_.count();
  ack(link_.last(), true);  // no `have`: unchanged, but saved and pumped
  EXPECT_EQ(chat("c1").Have, 0);
  EXPECT_EQ(host_->touched["c1"], touched + 1);
  EXPECT_EQ(link_.count(), sent + 1);
  ack(link_.last(), true, "", 999);
  EXPECT_EQ(logs_.size(), 1u);
}

// Only what the chat file holds goes up: nothing before the chat's first save (not even that
// it runs), then at most the items saved as they stand, and the running flag as saved, so a
// run that ended here but not yet on disk still runs for the service.
TEST_F(UploadTest, ItemsAndTheRunningFlagWaitUntilTheChatFileHoldsThem) {
  struct Case {
    std::optional<fileState> file;
    bool running;                // a run is under way in memory
    std::optional<size_t> sent;  // items of the request; none: no request
    bool sentRunning = false;    // its running flag
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, false, std::nullopt},
                                         {std::nullopt, true, std::nullopt},
                                         {fileState{0, true}, true, 0, true},
                                         {fileState{2, false}, false, 2},
                                         {fileState{3, false}, false, 3},
                                         {fileState{4, true}, true, 2, true},
                                         {fileState{2, true}, false, 2, true}}) {
    SCOPED_TRACE((c.file ? std::to_string(c.file->items) + (c.file->running ? " running" : "")
                         : std::string("no file")) +
                 (c.running ? ", running" : ""));
    addChat("c1", {{.Kind = "user", .Text = "q"},
                   {.Kind = "assistant", .Text = "a"},
                   {.Kind = "tool", .Name = "chrome_navigate"},
                   {.Kind = "assistant", .Text = "b"}});
    if (!c.running) chat("c1").Items[2].OK = true;
    host_->files["c1"] = c.file;
    if (c.running) host_->runs.insert("c1");
    const size_t before = link_.count();
    up_->pump("c1");
    if (!c.sent) {
      EXPECT_EQ(link_.count(), before);
    } else {
      ASSERT_EQ(link_.count(), before + 1);
      EXPECT_EQ(link_.last().Items.size(), *c.sent);
      EXPECT_EQ(link_.last().Running, c.sentRunning);
      ackOk(link_.last());
    }
    host_->runs.clear();
  }
}

TEST_F(UploadTest, AnswersToOtherRequestsChangeNothing) {
  addChat("c1", settledItems(2));
  up_->pump("c1");
  Put p = link_.last();
  Put older = p;
  older.ReqID = "older-request";
  ack(older, true, "", 2);
  Put empty = p;
  empty.ReqID = "";
  ack(empty, true, "", 2);
  Put elsewhere = p;
  elsewhere.ChatID = "c2";
  ack(elsewhere, true, "", 2);
  EXPECT_EQ(chat("c1").Have, 0);
  EXPECT_TRUE(host_->touched.empty());
  ackOk(p);
  EXPECT_EQ(chat("c1").Have, 2);
}

TEST_F(UploadTest, AFailedSendIsForgottenSilentlyAndTheNextPumpSendsAgain) {
  addChat("c1", settledItems(2));
  link_.fail = true;
  up_->pump("c1");
  up_->pump("c1");
  EXPECT_EQ(link_.count(), 2u);
  EXPECT_EQ(link_.puts[1].From, 0);
  clock_.Advance(30s);  // the failed requests' timers were stopped: no pause
  EXPECT_TRUE(logs_.empty());
  link_.fail = false;
  up_->pump("c1");
  ackOk(link_.last());
  EXPECT_EQ(chat("c1").Have, 2);
}

TEST_F(UploadTest, AnAnswerBeforeTheSendReturnsIsHandled) {
  addChat("c1", settledItems(150));
  link_.on_put = [this](const Put& p) { ackOk(p); };
  up_->pump("c1");
  EXPECT_EQ(link_.count(), 2u);
  EXPECT_EQ(chat("c1").Have, 150);
}

TEST_F(UploadTest, TheLinkGoingDownAndReadyAgainResendsFromTheConfirmedPosition) {
  addChat("c1", settledItems(7));
  host_->runs.insert("c1");
  up_->pump("c1");
  ack(link_.last(), false, "too_big");  // limit 3
  Put inflight = link_.last();
  EXPECT_EQ(inflight.Items.size(), 3u);
  ackOk(inflight);
  EXPECT_EQ(link_.last().From, 3);
  down();
  up_->pump("c1");
  EXPECT_EQ(link_.count(), 3u);  // offline
  ackOk(link_.last());           // the answer of the lost connection: ignored
  EXPECT_EQ(chat("c1").Have, 3);

  ready();
  up_->pump("c1");
  ASSERT_EQ(link_.count(), 4u);
  EXPECT_EQ(link_.last().From, 3);
  EXPECT_EQ(link_.last().Items.size(), 3u);  // the limit stayed
  EXPECT_TRUE(link_.last().Running);

  // The running flag is sent again after a new ready even when no item is left.
  ack(link_.last(), true, "", 6);
  ackOk(link_.last());
  EXPECT_EQ(chat("c1").Have, 7);
  size_t sent = link_.count();
  ready();
  up_->pump("c1");
  ASSERT_EQ(link_.count(), sent + 1);
  EXPECT_TRUE(link_.last().Items.empty());
  EXPECT_TRUE(link_.last().Running);
}

TEST_F(UploadTest, TheBusyPauseSurvivesReadyAndEndsWithADeletion) {
  addChat("c1", settledItems(2));
  addChat("c2", settledItems(2));
  up_->pump("c1");
  ack(link_.last(), false, "busy");
  up_->pump("c2");
  ack(link_.last(), false, "busy");
  ready();
  up_->pump("c1");
  EXPECT_EQ(link_.count(), 2u);
  {
    std::lock_guard lock(host_->mu);
    up_->dropLocked("c2");
    host_->chats.erase("c2");
  }
  clock_.Advance(10s);
  ASSERT_EQ(link_.count(), 3u);  // c1 only
  EXPECT_EQ(link_.last().ChatID, "c1");
}

TEST_F(UploadTest, ChatGoneStopsTheChatOnceAndForgetsItsRequest) {
  addChat("c1", settledItems(2));
  up_->pump("c1");
  Put p = link_.last();
  up_->gone("c1");
  EXPECT_EQ(chat("c1").Stopped, "gone");
  EXPECT_EQ(host_->touched["c1"], 1);
  ackOk(p);  // its request was forgotten
  EXPECT_EQ(chat("c1").Have, 0);
  up_->pump("c1");
  EXPECT_EQ(link_.count(), 1u);
  EXPECT_TRUE(host_->left.contains("c1"));

  addChat("c2", settledItems(1)).Stopped = "full";
  up_->gone("c2");
  EXPECT_EQ(chat("c2").Stopped, "full");  // the earlier reason stays
  up_->gone("missing");                   // no such chat: nothing
  up_->gone("bad id");                    // outside the pattern: ignored
  EXPECT_EQ(host_->touched.size(), 1u);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(UploadTest, NothingGoesOutOfflineOrForUnknownChats) {
  addChat("c1", settledItems(2));
  host_->on = false;
  up_->pump("c1");
  up_->pump("nope");
  EXPECT_EQ(link_.count(), 0u);
  host_->on = true;
  up_->pump("nope");
  EXPECT_EQ(link_.count(), 0u);
  EXPECT_TRUE(host_->left.contains("nope"));
}

TEST_F(UploadTest, ATimerOfAnUploaderWhoseOwnerIsGoneDoesNothing) {
  auto host = std::make_shared<Host>();
  host->chats["c1"] = Chat{.ID = "c1", .Items = settledItems(1)};
  std::vector<std::string> logs;
  Uploader up(host->mu, *host, link_, clock_, host,
              {.Log = [&](std::string_view l) { logs.emplace_back(l); }});
  up.pump("c1");
  host.reset();  // the owner is gone; the uploader itself lingers
  clock_.Advance(30s);
  EXPECT_TRUE(logs.empty());
}

}  // namespace
}  // namespace pelmora::appchat
