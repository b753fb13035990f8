#include "cmd/pelmora-app/window/relays.h"

#include <gtest/gtest.h>

#include "cmd/pelmora-app/window/bridge.h"
#include "cmd/pelmora-app/window/relay_fixture_test.h"
#include "internal/base/json.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;

TEST(TrimDevicesTest, KeepsTheFirst200RowsAndEightyValidCharactersOfEachName) {
  std::vector<link::DeviceRow> rows(250);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].ID = "d" + std::to_string(i);
    rows[i].Online = i % 2 == 0;
  }
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "가";
  rows[0].Name = hundred;
  rows[1].Name = "Mac\xff\xfe Book\xc3";
  rows[2].Name = std::string(80, 'x');
  rows[2].Brand = "chrome";
  rows[2].OS = "mac";

  auto kept = trimDevices(rows);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.back().ID, "d199");
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "가";
  EXPECT_EQ(kept[0].Name, eighty);
  EXPECT_EQ(kept[1].Name, "Mac Book");
  EXPECT_EQ(kept[2].Name, std::string(80, 'x'));
  EXPECT_EQ(kept[2].Brand, "chrome");
  EXPECT_EQ(kept[2].OS, "mac");
  EXPECT_TRUE(kept[2].Online);
  EXPECT_TRUE(trimDevices({}).empty());
}

TEST_F(RelayTest, TheDeviceListsReachTheWindowStateAsListsNeverNull) {
  Bridge bridge(a_, {});
  EXPECT_NE(bridge.windowHello().find(R"("devices":null)"), std::string::npos);
  std::atomic<bool> refreshed{false};
  {
    std::lock_guard lk(a_->mu);
    a_->onLink = [&] { refreshed = true; };
  }
  ASSERT_TRUE(service_->Send(
      R"({"t":"devices","computers":[{"id":"m1","name":"Mac","online":true,"self":true}]})"));
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard lk(a_->mu);
    return a_->devices.has_value();
  }));
  EXPECT_NE(
      bridge.windowHello().find(
          R"("devices":{"browsers":[],"computers":[{"id":"m1","name":"Mac","online":true,"self":true}]})"),
      std::string::npos);
  EXPECT_TRUE(testkit::Eventually([&] { return refreshed.load(); }));
  {
    std::lock_guard lk(a_->mu);
    a_->onLink = nullptr;
  }
}

TEST_F(RelayTest, TheDeviceListIsAskedForOnlyWhileTheWindowPartRuns) {
  barrier();
  const size_t before = sent("devices_watch").size();
  a_->watchDevices();
  barrier();
  EXPECT_EQ(sent("devices_watch").size(), before);
  {
    std::lock_guard lk(a_->mu);
    a_->hasWindow = true;
  }
  a_->watchDevices();
  EXPECT_TRUE(a_->RefreshDevices());
  barrier();
  EXPECT_EQ(sent("devices_watch").size(), before + 2);
}

std::string chatSend(std::string_view chatId, std::string_view text) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("t");
  w.String("chat_send");
  w.Key("chatId");
  w.String(chatId);
  w.Key("engine");
  w.String("pelmora");
  w.Key("text");
  w.String(text);
  w.EndObject();
  return out;
}

std::string chatEvent(std::string_view chatId, std::string_view type, std::string_view extra = "") {
  return R"({"t":"quick","msg":{"t":"chat_event","chatId":")" + std::string(chatId) +
         R"(","event":{"type":")" + std::string(type) + "\"" + std::string(extra) + "}}}";
}

TEST_F(RelayTest, OnlyAChatSendWithAValidChatIdIsFollowed) {
  struct Case {
    std::string msg;
    std::string followed;  // the chat followed, "" for none
  };
  const std::string longest(64, 'a');
  const Case cases[] = {
      {chatSend("c_1-A", "hi"), "c_1-A"},
      {chatSend("a/b", "hi"), ""},
      {chatSend("", "hi"), ""},
      {chatSend(std::string(65, 'a'), "hi"), ""},
      {chatSend(longest, "hi"), longest},
      {R"({"t":"chat_sync","chatId":"c1","text":"x"})", ""},
      {R"({"t":"chat_send","chatId":"c1","text":7})", ""},
      {R"({"t":"routine_list","reqId":"r1"})", ""},
  };
  for (const auto& c : cases) {
    const size_t before = sent("quick").size();
    EXPECT_TRUE(a_->QuickSend(c.msg)) << c.msg;
    EXPECT_EQ(a_->runs->active(), !c.followed.empty()) << c.msg;
    auto all = service_->WaitForFrames("quick", before + 1);
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().data, R"({"t":"quick","msg":)" + c.msg + "}");
    if (!c.followed.empty()) a_->runs->event(c.followed, "done", true);
    EXPECT_FALSE(a_->runs->active());
  }
}

TEST_F(RelayTest, AMessageThatCannotBeSentIsRefusedAndItsRunForgotten) {
  EXPECT_FALSE(a_->QuickSend(chatSend("c1", std::string(21 * 1024 * 1024, 'a'))));
  EXPECT_FALSE(a_->runs->active());
  EXPECT_FALSE(a_->QuickSend("[1]"));
  EXPECT_FALSE(a_->QuickSend("nope"));
}

TEST_F(RelayTest, ClosingTheWindowDuringARunDefersTheUnwatchUntilItEnds) {
  for (bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "reopened" : "closed");
    open_ = true;
    ASSERT_TRUE(a_->QuickWatch());
    auto deltas = [&] {
      auto all = calls();
      return std::count_if(all.begin(), all.end(), [](const std::string& c) {
        return c.find("text_delta") != std::string::npos;
      });
    };
    const auto before = deltas();
    ASSERT_TRUE(a_->QuickSend(chatSend("c1", "Sort   my\ninbox")));
    // The service's own progress of the run has come back before the test ends it.
    ASSERT_TRUE(testkit::Eventually([&] { return deltas() >= before + 2; }));
    open_ = false;
    const size_t unwatches = sent("quick_unwatch").size();
    a_->unwatchQuick();
    barrier();
    EXPECT_EQ(sent("quick_unwatch").size(), unwatches);

    if (reopened) open_ = true;
    fromService(chatEvent("c1", "done"));
    clock_.Advance(2s);
    // The idle watch has settled what was owed.
    ASSERT_TRUE(testkit::Eventually([&] {
      std::lock_guard lk(a_->quickMu);
      return !a_->unwatchLater;
    }));
    barrier();
    EXPECT_EQ(sent("quick_unwatch").size(), unwatches + (reopened ? 0 : 1));
    ASSERT_TRUE(waitCalls("note:", reopened ? 2 : 1));
    EXPECT_EQ(callsStarting("note:").back(), "note:qb-run|c1:Task finished:Sort my inbox");
    auto stats = service_->WaitForFrames("notify_stat", reopened ? 2 : 1);
    EXPECT_EQ(stats.back().data,
              R"({"t":"notify_stat","what":"sent","kind":"done","engine":"pelmora"})");
  }
}

TEST_F(RelayTest, ClosingTheWindowWithoutARunUnwatchesAtOnce) {
  open_ = true;
  ASSERT_TRUE(a_->QuickWatch());
  a_->unwatchQuick();  // still shown: nothing
  open_ = false;
  a_->unwatchQuick();
  ASSERT_EQ(service_->WaitForFrames("quick_unwatch", 1).size(), 1u);
}

TEST_F(RelayTest, AtLinkUpTheFollowedRunsAreSyncedOnlyWhileTheWindowIsClosed) {
  ASSERT_TRUE(a_->QuickSend(chatSend("older", "a")));
  clock_.Advance(1s);
  ASSERT_TRUE(a_->QuickSend(chatSend("newer", "b")));
  barrier();
  const size_t quicks = sent("quick").size();

  a_->watchQuick();
  barrier();
  EXPECT_EQ(sent("quick_watch").size(), 1u);
  auto all = sent("quick");
  ASSERT_EQ(all.size(), quicks + 2);
  EXPECT_EQ(all[quicks], R"({"t":"quick","msg":{"chatId":"newer","lang":"en","t":"chat_sync"}})");
  EXPECT_EQ(all[quicks + 1],
            R"({"t":"quick","msg":{"chatId":"older","lang":"en","t":"chat_sync"}})");
  {
    std::lock_guard lk(a_->quickMu);
    EXPECT_TRUE(a_->unwatchLater);
  }

  open_ = true;
  a_->watchQuick();
  barrier();
  EXPECT_EQ(sent("quick_watch").size(), 2u);
  EXPECT_EQ(sent("quick").size(), quicks + 2);

  // Nothing followed and no window: nothing asked.
  open_ = false;
  a_->runs->event("older", "done", true);
  a_->runs->event("newer", "done", true);
  a_->watchQuick();
  barrier();
  EXPECT_EQ(sent("quick_watch").size(), 2u);
}

// What the relay reads of the service's quick messages, seen through a run the link's return
// put to be checked.
TEST_F(RelayTest, TheQuickMessagesFeedTheRunWatch) {
  const std::string row = R"("chats":[{"chatId":"c1","title":"","running":false}])";
  struct Case {
    std::string name;
    std::string raw;
    bool activeAfter;     // the run is still followed right after the message
    std::string noticed;  // the notice's title and kind once 2 s have passed, "" for none
  };
  const Case cases[] = {
      {"ready is not read", R"({"t":"quick_ready"})", true, ""},
      {"stopped", chatEvent("c1", "done", R"(,"stopped":true)"), false, ""},
      {"stopped as text is not stopped", chatEvent("c1", "done", R"(,"stopped":"true")"), true,
       "Task finished"},
      {"error", chatEvent("c1", "error"), false, "Task stopped"},
      {"no type", R"({"t":"quick","msg":{"t":"chat_event","chatId":"c1","event":{}}})", true, ""},
      {"last item by the person: held",
       R"({"t":"quick","msg":{"t":"chat_state","chatId":"c1","items":[{"kind":"user"}],)" + row +
           "}}",
       true, "Task finished"},
      {"last item an error",
       R"({"t":"quick","msg":{"t":"chat_state","chatId":"c1","items":[{"kind":"user"},{"kind":"error"}],)" +
           row + "}}",
       false, "Task stopped"},
      {"no list",
       R"({"t":"quick","msg":{"t":"chat_state","chatId":"c1","chats":null,"items":[{"kind":"error"}]}})",
       true, ""},
      {"not quick",
       R"({"t":"space_state","msg":{"t":"chat_event","chatId":"c1","event":{"type":"error"}}})",
       true, ""},
      {"not json", "{", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t notes = callsStarting("note:").size();
    a_->runs->sent("c1", "T");
    (void)a_->runs->reconnected();
    a_->peekRun(c.raw);
    EXPECT_EQ(a_->runs->active(), c.activeAfter);
    clock_.Advance(2s);
    if (c.noticed.empty()) {
      a_->runs->event("c1", "done", true);
      barrier();
      EXPECT_EQ(callsStarting("note:").size(), notes);
    } else {
      ASSERT_TRUE(waitCalls("note:", notes + 1));
      EXPECT_EQ(callsStarting("note:").back(), "note:qb-run|c1:" + c.noticed + ":T");
    }
    EXPECT_FALSE(a_->runs->active());
  }
}

TEST_F(RelayTest, QuickMessagesReachThePageUnchanged) {
  fromService(R"({"t":"quick_ready"})");
  fromService(R"({"t":"quick", "msg":{"t":"routines","list":[]}})");
  EXPECT_EQ(
      callsStarting("emit:quick"),
      (std::vector<std::string>{R"(emit:quick:{"t":"quick_ready"})",
                                R"(emit:quick:{"t":"quick", "msg":{"t":"routines","list":[]}})"}));
}

}  // namespace
}  // namespace pelmora::cmd
