// The chat list and its clean-up, opening and deleting chats, and when chat files are written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/appchat/manager.h"
#include "internal/appchat/manager_env.h"
#include "internal/testkit/files.h"

namespace pelmora::appchat {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Env;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Prompt;
using ::testing::StartsWith;
using testing::StoredChat;

constexpr int64_t kWeekMs = 604800000;

std::string Num(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03d", i);
  return buf;
}

// 305 recent chats (c000 newest), one a week and a millisecond old and a broken file: the list
// keeps the 300 newest and drops the rest, files and all; the service hears of each deletion at
// once when online, else at the next `ready`.
TEST(ManagerListTest, TheListKeepsThreeHundredChatsOfTheLastWeek) {
  for (bool online : {true, false}) {
    SCOPED_TRACE(online ? "online" : "offline");
    Env e;
    const int64_t now = e.nowMs();
    for (int i = 0; i < 305; ++i) e.save(StoredChat("c" + Num(i), now - 3600000 - i * 1000));
    e.save(StoredChat("old", now - kWeekMs - 1));
    e.save(StoredChat("week", now - kWeekMs));  // exactly a week: too many anyway
    testkit::WriteText(e.dir + "/broken.json", "{\"id\":\"other\",\"items\":[]}", 0600);

    std::vector<std::string> dropped;
    for (int i = 300; i < 305; ++i) dropped.push_back("c" + Num(i));
    dropped.push_back("week");
    dropped.push_back("old");

    if (online) {
      e.ready();  // builds the list
      EXPECT_THAT(e.link->Dels(), ElementsAreArray(dropped));
    } else {
      EXPECT_EQ(e.mgr().List().size(), 300u);
      EXPECT_THAT(e.link->Dels(), IsEmpty());
      e.ready();
      EXPECT_THAT(e.link->Dels(), ::testing::UnorderedElementsAreArray(dropped));
    }
    const std::vector<Summary> rows = e.mgr().List();
    ASSERT_EQ(rows.size(), 300u);
    EXPECT_EQ(rows.front().ID, "c000");
    EXPECT_EQ(rows.back().ID, "c299");
    for (const auto& id : dropped) EXPECT_FALSE(testkit::PathExists(e.dir + "/" + id + ".json"));
    EXPECT_TRUE(testkit::PathExists(e.dir + "/c299.json"));
    EXPECT_TRUE(testkit::PathExists(e.dir + "/broken.json"));
    EXPECT_THAT(e.logs(), ElementsAre("대화 파일을 못 읽어 넘김: broken.json"));

    // A later `ready` sends nothing again.
    e.ready();
    EXPECT_EQ(e.link->Dels().size(), dropped.size());
  }
}

// A new chat that makes the list 301 long drops the oldest chat, unless that chat has a run.
TEST(ManagerListTest, ANewChatPushesTheOldestOutUnlessItRuns) {
  for (bool oldestRuns : {false, true}) {
    SCOPED_TRACE(oldestRuns ? "the oldest runs" : "the oldest is idle");
    Env e;
    e.tokenWait = 24h;  // runs wait for the link all along
    const int64_t t0 = e.nowMs();
    e.save(StoredChat("oldest", t0 - 1000));
    for (int i = 0; i < 299; ++i) e.save(StoredChat("c" + Num(i), t0 + 3600000 + i));
    ASSERT_EQ(e.mgr().List().size(), 300u);
    if (oldestRuns) {
      SendReq r = Prompt();
      r.ChatID = "oldest";
      e.send(r);  // updated now: still older than the others
    }
    e.clock.Advance(2h);
    e.send(Prompt("a new chat"));

    const std::vector<Summary> rows = e.mgr().List();
    EXPECT_EQ(rows.size(), oldestRuns ? 301u : 300u);
    EXPECT_EQ(rows.back().ID == "oldest", oldestRuns);
    EXPECT_EQ(testkit::PathExists(e.dir + "/oldest.json"), oldestRuns);
  }
}

TEST(ManagerListTest, Delete) {
  Env e;
  e.save(StoredChat("c1", e.nowMs() - 1000));
  e.save(StoredChat("c2", e.nowMs() - 2000));
  e.ready();
  SendReq r = Prompt();
  r.ChatID = "c2";
  e.send(r);
  ASSERT_TRUE(e.link->WaitForToken());
  e.journal.clear();

  struct Case {
    std::string id;
    const base::ErrorKind* want;
  } cases[] = {{"a b", &kBad}, {"", &kBad}, {"c/1", &kBad}, {"nope", &kMissing}, {"c2", &kBusy}};
  for (const auto& c : cases) {
    auto st = e.mgr().Delete(c.id);
    ASSERT_FALSE(st) << c.id;
    EXPECT_TRUE(st.error().Is(*c.want)) << c.id << ": " << st.error().Text();
  }
  EXPECT_THAT(e.journal.all(), IsEmpty());
  EXPECT_EQ(e.mgr().List().size(), 2u);
  EXPECT_TRUE(testkit::PathExists(e.dir + "/c2.json"));

  ASSERT_TRUE(e.mgr().Delete("c1"));
  EXPECT_FALSE(testkit::PathExists(e.dir + "/c1.json"));
  auto all = e.journal.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "chat_del c1");
  EXPECT_THAT(all[1], StartsWith("emit chats [{\"id\":\"c2\""));
  EXPECT_FALSE(e.mgr().Open("c1"));
  EXPECT_EQ(e.mgr().List().size(), 1u);
}

// Deletions the service could not be told of wait for the next `ready`; one that fails there is
// not queued again.
TEST(ManagerListTest, DeletionsThatDidNotReachTheServiceGoAtTheNextReady) {
  Env e;
  for (const char* id : {"a", "b", "c"}) e.save(StoredChat(id, e.nowMs() - 1000));
  ASSERT_TRUE(e.mgr().Delete("a"));  // offline
  e.ready();
  e.link->FailChatDel(true);
  ASSERT_TRUE(e.mgr().Delete("b"));  // online, but the send fails
  EXPECT_THAT(e.link->Dels(), ElementsAre("a", "b"));
  e.mgr().Down();
  e.ready();  // fails again
  EXPECT_THAT(e.link->Dels(), ElementsAre("a", "b", "b"));
  e.link->FailChatDel(false);
  e.ready();
  EXPECT_THAT(e.link->Dels(), ElementsAre("a", "b", "b"));
}

TEST(ManagerListTest, Open) {
  Env e;
  Chat c = StoredChat("c1", e.nowMs() - 1000);
  c.Model = "gpt-5";
  e.save(c);
  e.save(StoredChat("c2", e.nowMs() - 2000));

  auto v = e.mgr().Open("c1");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (View{.ID = "c1",
                      .Engine = "claude",
                      .Model = "gpt-5",
                      .Title = "제목",
                      .Updated = c.Updated,
                      .Running = false,
                      .Items = c.Items}));
  EXPECT_TRUE(e.mgr().Open("c 1").error().Is(kBad));
  EXPECT_TRUE(e.mgr().Open("zz").error().Is(kMissing));

  SendReq r = Prompt("more");
  r.ChatID = "c1";
  e.send(r);
  v = e.mgr().Open("c1");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Running);
  EXPECT_EQ(v->Items.back().Text, "more");
  EXPECT_THAT(
      base::json::Encode(*v),
      StartsWith(R"({"id":"c1","engine":"claude","model":"gpt-5","title":"제목","updated":)"));

  // The file became unreadable after the list was built.
  testkit::WriteText(e.dir + "/c2.json", "not json", 0600);
  e.journal.clear();
  EXPECT_TRUE(e.mgr().Open("c2").error().Is(kMissing));
  auto logs = e.logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], StartsWith("대화 파일을 못 읽음: "));
  EXPECT_THAT(e.journal.with("emit "), IsEmpty());
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A prompt is written at once; the changes after it, two of them 200 ms apart, are written
// together a second after the first, and nothing is written again while nothing changes.
TEST(ManagerListTest, ChangesAreSavedOnceASecondAfterTheFirst) {
  Env e;
  e.grantAll();
  e.ready();
  const std::string id = e.send(Prompt("q"));
  const agent::Spec spec = e.runner->WaitForRun();
  const std::string file = e.dir + "/" + id + ".json";
  ASSERT_TRUE(e.load(id));
  EXPECT_EQ(e.load(id)->Items.size(), 1u);
  const ino_t atPrompt = Inode(file);
  e.clock.Advance(200ms);
  e.runner->Feed(spec.RunID, {.Type = "text_delta", .Text = "answer"});
  e.runner->Feed(spec.RunID, {.Type = "text_delta", .Text = "!"});
  e.clock.Advance(799ms);
  EXPECT_EQ(Inode(file), atPrompt);
  e.clock.Advance(1ms);
  auto saved = e.load(id);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Items.size(), 2u);
  EXPECT_EQ(saved->Items[1].Text, "answer!");
  const ino_t first = Inode(file);
  EXPECT_NE(first, atPrompt);
  e.clock.Advance(30s);
  EXPECT_EQ(Inode(file), first);
}

// A save that fails is logged once and tried again every 5 s until it works.
TEST(ManagerListTest, AFailingSaveIsLoggedOnceAndRetried) {
  Env e;
  e.grantAll();
  e.ready();
  const std::string id = e.send(Prompt("q"));
  const agent::Spec spec = e.runner->WaitForRun();
  // A folder where the save's temporary file goes makes every save of the chat fail.
  const std::string blocked = e.dir + "/" + id + ".json.tmp";
  testkit::MakeDir(blocked);
  e.runner->Feed(spec.RunID, {.Type = "text_delta", .Text = "answer"});
  e.clock.Advance(1s);
  e.clock.Advance(5s);
  e.clock.Advance(5s);
  auto logs = e.logs();
  ASSERT_EQ(logs.size(), 1u) << ::testing::PrintToString(logs);
  EXPECT_THAT(logs[0], StartsWith("대화 파일을 못 씀: "));

  ASSERT_EQ(::rmdir(blocked.c_str()), 0);
  e.clock.Advance(4999ms);
  EXPECT_EQ(e.load(id)->Items.size(), 1u);
  e.clock.Advance(1ms);
  EXPECT_EQ(e.load(id)->Items.size(), 2u);
  EXPECT_EQ(e.logs().size(), 1u);
}

}  // namespace
}  // namespace pelmora::appchat
