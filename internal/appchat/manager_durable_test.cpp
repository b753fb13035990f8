// What keeps a chat whole when the app is killed, a save fails or an answer is lost: uploads
// never pass the chat file, a run cut short is closed at the next start, one lost answer holds
// back no other chat, and the run token never reaches a chat.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/appchat/manager.h"
#include "internal/appchat/manager_env.h"
#include "internal/base/json.h"
#include "internal/testkit/files.h"

namespace pelmora::appchat {
namespace {

using namespace std::chrono_literals;
using testing::Acked;
using ::testing::ElementsAre;
using testing::Env;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Kinds;
using ::testing::Not;
using testing::Prompt;
using testing::StoredChat;
namespace json = base::json;

agent::Event TextEvent(std::string t) { return {.Type = "text_delta", .Text = std::move(t)}; }
agent::Event ToolStartEvent(std::string summary = "여는 중") {
  return {.Type = "tool_start", .Name = "chrome_navigate", .Summary = std::move(summary)};
}
agent::Event ToolEndEvent(bool ok) { return {.Type = "tool_end", .OK = ok}; }
const agent::Event kDone{.Type = "done", .Finished = true};

// Saves of the chat fail while a folder stands where its temporary file goes.
void BlockSaves(Env& e, const std::string& id) { testkit::MakeDir(e.dir + "/" + id + ".json.tmp"); }
void UnblockSaves(Env& e, const std::string& id) {
  ASSERT_EQ(::rmdir((e.dir + "/" + id + ".json.tmp").c_str()), 0);
}

std::string Record(Env& e) { return testkit::ReadText(e.runsFile).value_or("(none)"); }

// Every upload is checked against the chat file at the moment it is sent, and answered as the
// service would.
struct FileCheckedService {
  Env& e;
  std::mutex mu;
  std::vector<std::string> faults;

  explicit FileCheckedService(Env& env) : e(env) {
    Manager* m = &e.mgr();
    e.link->OnPut([this, m](const Put& p) {
      check(p);
      m->OnServer(Acked(p));
    });
  }
  void check(const Put& p) {
    auto file = e.load(p.ChatID);
    std::lock_guard lk(mu);
    if (!file) {
      faults.push_back(p.ChatID + ": uploaded before its file was written");
      return;
    }
    for (size_t i = 0; i < p.Items.size(); ++i) {
      const size_t at = static_cast<size_t>(p.From) + i;
      if (at >= file->Items.size() ||
          json::Encode(file->Items[at].forUpload(e.lang)) != json::Encode(p.Items[i])) {
        faults.push_back(p.ChatID + ": item " + std::to_string(at) + " is not in the file as sent");
      }
    }
  }
  std::vector<std::string> Faults() {
    std::lock_guard lk(mu);
    return faults;
  }
};

// A run streams into a chat the service holds whole, its saves failing for a while: no upload
// ever carries an item before the chat file holds it as sent, each save sends what it made
// uploadable, and in the end the service has everything.
TEST(ManagerDurableTest, UploadsNeverPassTheChatFile) {
  Env e;
  e.save(StoredChat("c1", e.nowMs()));
  e.grantAll();
  FileCheckedService svc(e);
  e.ready();
  EXPECT_THAT(e.link->Puts(), IsEmpty());

  e.send(SendReq{.ChatID = "c1", .Engine = "claude", .Text = "q2"});
  const agent::Spec spec = e.runner->WaitForRun();
  e.runner->Feed(spec.RunID, TextEvent("보는 중"));
  e.runner->Feed(spec.RunID, ToolStartEvent());
  e.runner->Feed(spec.RunID, ToolEndEvent(true));
  e.clock.Advance(1s);  // the save sends the prompt, the reply and the step
  EXPECT_EQ(e.link->Puts().back().From + e.link->Puts().back().Items.size(), 5u);

  BlockSaves(e, "c1");
  const size_t before = e.link->Puts().size();
  e.runner->Feed(spec.RunID, TextEvent("다음"));
  e.runner->Feed(spec.RunID, ToolStartEvent());
  e.runner->Feed(spec.RunID, ToolEndEvent(false));
  e.runner->Feed(spec.RunID, ToolStartEvent());
  e.clock.Advance(1s);
  e.clock.Advance(5s);
  EXPECT_EQ(e.link->Puts().size(), before);  // while its saves fail, the chat's uploads wait
  EXPECT_THAT(e.logs(), ElementsAre(::testing::StartsWith("대화 파일을 못 씀: ")));

  UnblockSaves(e, "c1");
  e.clock.Advance(5s);  // the retry succeeds and sends what it wrote
  EXPECT_GT(e.link->Puts().size(), before);
  e.runner->End(spec.RunID, kDone);
  ASSERT_TRUE(e.idle());

  auto saved = e.load("c1");
  ASSERT_TRUE(saved);
  EXPECT_THAT(Kinds(saved->Items), ElementsAre("user", "assistant", "user", "assistant", "tool:ok",
                                               "assistant", "tool:failed", "tool:failed"));
  EXPECT_FALSE(e.link->Puts().back().Running);
  EXPECT_EQ(e.link->Puts().back().From + e.link->Puts().back().Items.size(), saved->Items.size());
  EXPECT_THAT(svc.Faults(), IsEmpty());
}

// A run ends while its chat's saves fail: the service keeps seeing it run, with what the file
// holds, also across a new link, until a save holds the end; then it gets the end with the
// chat, also when the end brought no item.
TEST(ManagerDurableTest, ARunsEndGoesUpWithTheSaveThatHoldsIt) {
  struct Case {
    std::string name;
    std::vector<agent::Event> answer;  // what the engine gives before its end
    std::vector<std::string> kinds;    // the chat in the end
  };
  const std::vector<Case> cases = {
      {"an answer in pieces",
       {TextEvent("첫"), TextEvent(" 조각"), TextEvent(" 둘째"), TextEvent(" 끝")},
       {"user", "assistant", "user", "assistant"}},
      {"no answer", {}, {"user", "assistant", "user"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    e.save(StoredChat("c1", e.nowMs()));
    e.grantAll();
    FileCheckedService svc(e);
    e.ready();
    e.send(SendReq{.ChatID = "c1", .Engine = "claude", .Text = "q2"});
    const agent::Spec spec = e.runner->WaitForRun();
    ASSERT_TRUE(e.link->Puts().back().Running);

    BlockSaves(e, "c1");
    const size_t before = e.link->Puts().size();
    for (const agent::Event& ev : c.answer) e.runner->Feed(spec.RunID, ev);
    e.runner->End(spec.RunID, kDone);
    ASSERT_TRUE(e.idle());
    e.clock.Advance(5s);  // a retry that fails as well
    e.mgr().Down();
    e.ready();
    const std::vector<Put> whileFailing = e.link->Puts();
    ASSERT_GT(whileFailing.size(), before);  // the new link heard of the chat again
    for (size_t i = before; i < whileFailing.size(); ++i) {
      EXPECT_TRUE(whileFailing[i].Running) << "request " << i;
      EXPECT_EQ(whileFailing[i].From + whileFailing[i].Items.size(), 3u) << "request " << i;
    }

    UnblockSaves(e, "c1");
    e.clock.Advance(5s);
    const Put last = e.link->Puts().back();
    EXPECT_FALSE(last.Running);
    EXPECT_EQ(last.From + last.Items.size(), c.kinds.size());
    EXPECT_EQ(Kinds(e.load("c1")->Items), c.kinds);
    EXPECT_THAT(svc.Faults(), IsEmpty());
  }
}

// A crash cut a run short: its chat still has an open tool step and the service still thinks it
// runs. At the next start the record of runs names it, so it is closed as quitting closes a
// run, saved and uploaded with `running` false; the record forgets it and a chat it names that
// has no file. No end report, `run_end` or window event is made for it.
TEST(ManagerDurableTest, ARunCutShortIsClosedAtTheNextStart) {
  Env e;
  Chat c = StoredChat("c1", e.nowMs() - 60000);
  c.Items.push_back({.Kind = "user", .Text = "q2"});
  c.Items.push_back({.Kind = "assistant", .Text = "보는"});
  c.Items.push_back({.Kind = "tool", .Name = "chrome_navigate", .Summary = "여는 중"});
  c.Have = 3;
  e.save(c);
  e.save(StoredChat("c2", e.nowMs()));  // not in the record: left as it is
  testkit::WriteText(e.runsFile, R"(["c1","gone"])", 0600);
  e.ackAll();
  e.ready();

  auto saved = e.load("c1");
  ASSERT_TRUE(saved);
  EXPECT_THAT(Kinds(saved->Items), ElementsAre("user", "assistant", "user", "assistant",
                                               "tool:failed", "error:app_closed"));
  EXPECT_EQ(saved->Updated, e.nowMs());
  ASSERT_EQ(e.link->Puts().size(), 1u);
  const Put put = e.link->Puts()[0];
  EXPECT_EQ(put.ChatID, "c1");
  EXPECT_EQ(put.From, 3);
  EXPECT_THAT(Kinds(put.Items), ElementsAre("assistant", "tool:failed", "error:app_closed"));
  EXPECT_FALSE(put.Running);
  EXPECT_EQ(Record(e), R"({"chats":[],"runs":[]})");
  EXPECT_EQ(testkit::ModeOf(e.runsFile), mode_t{0600});
  EXPECT_THAT(e.logs(), ElementsAre("실행이 끊긴 대화를 찾지 못해 넘김: gone"));
  EXPECT_THAT(e.journal.with("ended "), IsEmpty());
  EXPECT_THAT(e.journal.with("emit chat "), IsEmpty());
  EXPECT_THAT(e.link->Ends(), IsEmpty());
  EXPECT_EQ(e.load("c2")->Items.size(), 2u);
  e.clock.Advance(1s);
  EXPECT_EQ(e.load("c1")->Have, 6);
}

// The record names a chat from the acceptance of its prompt until the end of its run is on
// disk, and the run from then until its `run_end` is written: a run whose end cannot be saved
// stays in it until a save works.
TEST(ManagerDurableTest, TheRecordOfRunsFollowsTheirEndsOnDisk) {
  Env e;
  e.save(StoredChat("c1", e.nowMs()));
  e.grantAll();
  e.ackAll();
  e.ready();
  EXPECT_EQ(Record(e), "(none)");

  e.send(SendReq{.ChatID = "c1", .Engine = "claude", .Text = "q2"});
  agent::Spec spec = e.runner->WaitForRun();
  EXPECT_EQ(Record(e), R"({"chats":["c1"],"runs":[")" + spec.RunID + R"("]})");
  e.runner->End(spec.RunID, kDone);
  ASSERT_TRUE(e.idle());
  EXPECT_EQ(Record(e), R"({"chats":[],"runs":[]})");

  e.send(SendReq{.ChatID = "c1", .Engine = "claude", .Text = "q3"});
  spec = e.runner->WaitForRun(2);
  BlockSaves(e, "c1");
  e.runner->End(spec.RunID, kDone);
  ASSERT_TRUE(e.idle());
  EXPECT_EQ(Record(e), R"({"chats":["c1"],"runs":[]})");
  UnblockSaves(e, "c1");
  e.clock.Advance(5s);
  EXPECT_EQ(Record(e), R"({"chats":[],"runs":[]})");
  EXPECT_EQ(e.load("c1")->Items.size(), 4u);

  // A record that cannot drop a run whose end was saved is written again once it can, so the
  // next start does not close that run once more.
  e.send(SendReq{.ChatID = "c1", .Engine = "claude", .Text = "q4"});
  spec = e.runner->WaitForRun(3);
  testkit::MakeDir(e.runsFile + ".tmp");
  e.runner->End(spec.RunID, kDone);
  ASSERT_TRUE(e.idle());
  EXPECT_EQ(Record(e), R"({"chats":["c1"],"runs":[")" + spec.RunID + R"("]})");
  ASSERT_EQ(::rmdir((e.runsFile + ".tmp").c_str()), 0);
  e.clock.Advance(5s);
  EXPECT_EQ(Record(e), R"({"chats":[],"runs":[]})");
}

// Two chats wait for answers that never come, which pauses every upload. The next panel prompt
// ends the pause for all of them, not only for its own chat.
TEST(ManagerDurableTest, APanelPromptAfterALostAnswerResumesEveryChat) {
  Env e;
  for (const char* id : {"c1", "c2"}) {
    Chat c = StoredChat(id, e.nowMs());
    c.Have = 0;
    e.save(c);
  }
  e.ready();
  ASSERT_EQ(e.link->Puts().size(), 2u);
  e.clock.Advance(30s);
  EXPECT_THAT(e.logs(), ElementsAre("대화 올리기에 서버 답이 없어 다음 연결까지 쉼"));

  e.send(SendReq{.Engine = "claude", .Text = "새 대화", .NewID = "c3", .Panel = true});
  std::vector<std::string> again;
  const std::vector<Put> puts = e.link->Puts();
  for (size_t i = 2; i < puts.size(); ++i) {
    const Put& p = puts[i];
    if (p.ChatID == "c3") continue;
    again.push_back(p.ChatID);
    EXPECT_EQ(p.From, 0);
  }
  EXPECT_THAT(again, ::testing::UnorderedElementsAre("c1", "c2"));
}

}  // namespace
}  // namespace pelmora::appchat
