// The app killed (SIGKILL) right after a prompt was answered, and the disk full: the next start
// gets exactly what the disk held at the kill (a copy of the app folder taken at that moment,
// while the killed manager's clock stands still), and a prompt is accepted only once it is on
// disk.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/appchat/manager.h"
#include "internal/appchat/manager_env.h"
#include "internal/appchat/run_record.h"
#include "internal/testkit/files.h"

namespace pelmora::appchat {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Env;
using ::testing::IsEmpty;
using testing::Kinds;
using testing::RunEndCall;
using ::testing::StartsWith;
using testing::StoredChat;

std::string RunsOnDisk(Env& e) { return testkit::ReadText(e.runsFile).value_or("(none)"); }

// What a kill leaves for the next start: the chat files and the record of runs as they are now.
void CopyDisk(Env& from, Env& to) {
  testkit::MakeDir(to.dir, 0700);
  for (const std::string& name : testkit::ListDir(from.dir)) {
    if (auto text = testkit::ReadText(from.dir + "/" + name)) {
      testkit::WriteText(to.dir + "/" + name, *text, 0600);
    }
  }
  if (auto text = testkit::ReadText(from.runsFile)) testkit::WriteText(to.runsFile, *text, 0600);
}

// Killed 0 to 900 ms after a new chat's prompt was answered (before the first timed save), with
// its run waiting for the link or already on the engine with a token and a tool step open: the
// next start finds the prompt in the chat file, closes the run with `app_closed`, uploads the
// chat with `running` false and gives the run's token back with `run_end`.
TEST(ManagerKillTest, AKillAfterTheAnswerLosesNoPrompt) {
  for (const bool onEngine : {false, true}) {
    for (const int ms : {0, 50, 200, 500, 900}) {
      SCOPED_TRACE((onEngine ? "on the engine, " : "waiting for the link, ") + std::to_string(ms) +
                   " ms");
      Env e;
      e.grantAll();
      e.ackAll();
      if (onEngine) e.ready();
      const std::string id =
          e.send(SendReq{.Engine = "claude", .Text = "질문", .NewID = "n1", .Panel = true});
      std::string runId;
      if (onEngine) {
        runId = e.runner->WaitForRun().RunID;
        e.runner->Feed(runId, {.Type = "text_delta", .Text = "볼게요"});
        e.runner->Feed(runId, {.Type = "tool_start", .Name = "chrome_navigate", .Summary = "열기"});
      }
      e.clock.Advance(std::chrono::milliseconds(ms));

      Env next;
      CopyDisk(e, next);
      next.ackAll();
      next.ready();
      auto saved = next.load(id);
      ASSERT_TRUE(saved);
      EXPECT_THAT(Kinds(saved->Items), ElementsAre("user", "error:app_closed"));
      EXPECT_EQ(saved->Items[0].Text, "질문");
      ASSERT_FALSE(next.link->Puts().empty());
      const Put last = next.link->Puts().back();
      EXPECT_FALSE(last.Running);
      EXPECT_EQ(last.From + static_cast<int64_t>(last.Items.size()), 2);
      EXPECT_EQ(last.Items.back().Code, "app_closed");
      if (onEngine) {
        EXPECT_THAT(next.link->Ends(), ElementsAre(RunEndCall{runId, std::nullopt}));
      }
      EXPECT_EQ(RunsOnDisk(next), R"({"chats":[],"runs":[]})");
      EXPECT_THAT(next.logs(), IsEmpty());
    }
  }
}

// A run with a token cut by a kill while its chat had earlier items: at the next start its
// `run_end` goes at `ready` (not before: the link is down until then) and only once; a link that
// refuses it keeps it for the next `ready`.
TEST(ManagerKillTest, ACutRunGetsItsRunEndAtTheNextStart) {
  Env e;
  e.save(StoredChat("c1", e.nowMs()));
  e.grantAll();
  e.ready();
  e.send(SendReq{.ChatID = "c1", .Engine = "claude", .Text = "다음"});
  const std::string runId = e.runner->WaitForRun().RunID;
  e.runner->Feed(runId, {.Type = "text_delta", .Text = "네"});
  e.clock.Advance(1s);  // the timed save

  Env next;
  CopyDisk(e, next);
  next.link->FailRunEnd(true);
  EXPECT_THAT(next.mgr().List(), ::testing::SizeIs(1));
  EXPECT_THAT(next.link->Ends(), IsEmpty());
  next.ready();
  EXPECT_THAT(next.link->Ends(), ElementsAre(RunEndCall{runId, std::nullopt}));
  EXPECT_EQ(RunsOnDisk(next), R"({"chats":[],"runs":[")" + runId + R"("]})");
  next.link->FailRunEnd(false);
  next.mgr().Down();
  next.ready();
  EXPECT_EQ(next.link->Ends().size(), 2u);
  next.mgr().Down();
  next.ready();
  EXPECT_EQ(next.link->Ends().size(), 2u);
  EXPECT_EQ(RunsOnDisk(next), R"({"chats":[],"runs":[]})");
  EXPECT_THAT(Kinds(next.load("c1")->Items),
              ElementsAre("user", "assistant", "user", "assistant", "error:app_closed"));
}

// A record that cannot be read is named in one log line and replaced at the next write; an
// absent one says nothing.
TEST(ManagerKillTest, ADamagedRecordIsLogged) {
  struct Case {
    std::string name;
    std::string text;  // empty: a folder stands there
  };
  for (const Case& c : std::vector<Case>{{"half", R"({"chats":["c1")"},
                                         {"binary", std::string("\x00\xff\x13[", 4)},
                                         {"wrong type", R"({"chats":"c1"})"},
                                         {"a folder", ""}}) {
    SCOPED_TRACE(c.name);
    Env e;
    if (c.text.empty()) {
      testkit::MakeDir(e.runsFile);
    } else {
      testkit::WriteText(e.runsFile, c.text, 0600);
    }
    e.mgr().List();
    ASSERT_EQ(e.logs().size(), 1u) << ::testing::PrintToString(e.logs());
    EXPECT_THAT(e.logs()[0], StartsWith("실행 중인 대화 기록이 깨져 넘김: " + e.runsFile));
    if (!c.text.empty()) {
      e.send(testing::Prompt("q"));
      EXPECT_THAT(RunsOnDisk(e), StartsWith(R"({"chats":[")"));
    }
  }
  Env absent;
  absent.mgr().List();
  EXPECT_THAT(absent.logs(), IsEmpty());
}

// The record's first form, a list of chat ids, still reads: the chats are closed, no run is owed.
TEST(ManagerKillTest, TheRecordsFirstFormStillReads) {
  auto old = [] {
    testkit::TempDir tmp;
    testkit::WriteText(tmp.Sub("r.json"), R"(["c1","bad id","c2"])", 0600);
    return readRunRecord(tmp.Sub("r.json"));
  }();
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, (runRecord{.chats = {"c1", "c2"}}));
}

// While the disk refuses the prompt's chat file or the record of runs, the prompt is refused with
// `busy` and nothing of it remains: no chat, item, run, upload, window event or record entry.
// Once the disk takes it again, the same prompt is accepted.
TEST(ManagerKillTest, APromptTheDiskRefusesIsRefused) {
  struct Case {
    std::string name;
    bool existing;      // to a chat that has a file already
    std::string block;  // what stands where a file must go: a folder at this path
    std::string log;    // the last log line begins so
    size_t logs;        // lines logged
  };
  const std::vector<Case> cases = {
      {"new chat, chat file", false, "chats/n1.json.tmp", "대화 파일을 못 써 말을 받지 않음: ", 1},
      {"old chat, chat file", true, "chats/c1.json.tmp", "대화 파일을 못 써 말을 받지 않음: ", 1},
      // The record's failure is logged once, the refusal each time.
      {"new chat, record", false, "chat-runs.json.tmp",
       "실행 중인 대화 기록을 못 써 말을 받지 않음", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    if (c.existing) e.save(StoredChat("c1", e.nowMs() - 1000));
    e.grantAll();
    e.ackAll();
    e.ready();
    const size_t puts = e.link->Puts().size();
    e.journal.clear();
    testkit::MakeDir(e.tmp.Sub(c.block));
    SendReq req{.Engine = "claude", .Model = "opus", .Text = "질문", .Panel = true};
    (c.existing ? req.ChatID : req.NewID) = c.existing ? "c1" : "n1";
    auto sent = e.mgr().Send(req);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Is(kBusy));
    ASSERT_EQ(e.logs().size(), c.logs) << ::testing::PrintToString(e.logs());
    EXPECT_THAT(e.logs().back(), StartsWith(c.log));
    EXPECT_THAT(e.journal.with("emit "), IsEmpty());
    EXPECT_EQ(e.link->Puts().size(), puts);
    EXPECT_FALSE(e.mgr().Busy());
    EXPECT_EQ(e.runner->Runs(), 0u);
    EXPECT_EQ(e.mgr().List().size(), c.existing ? 1u : 0u);
    if (c.existing) {
      auto view = e.mgr().Open("c1");
      ASSERT_TRUE(view);
      EXPECT_EQ(view->Items.size(), 2u);
      EXPECT_EQ(view->Model, "");
      EXPECT_EQ(e.load("c1")->Items.size(), 2u);
    } else {
      EXPECT_FALSE(e.load("n1"));
    }
    EXPECT_THAT(RunsOnDisk(e), ::testing::AnyOf("(none)", R"({"chats":[],"runs":[]})"));

    ASSERT_EQ(::rmdir(e.tmp.Sub(c.block).c_str()), 0);
    ASSERT_TRUE(e.mgr().Send(req));
    EXPECT_EQ(e.load(c.existing ? "c1" : "n1")->Items.back().Text, "질문");
  }
}

// The room kept on the disk for the ends of runs is taken when the list is first built, spent
// only when a finished run's end cannot be saved (not for a refused prompt, nor for the saves
// of a run still going), and taken again once saves work. Something else where it goes is left
// alone, and logged once.
TEST(ManagerKillTest, TheRoomKeptForRunEndsIsSpentOnlyOnThem) {
  constexpr uint64_t kSize = 64 << 10;
  Env e;
  e.reserve = e.tmp.Sub("chat-reserve");
  e.reserveSize = kSize;
  e.save(StoredChat("c1", e.nowMs()));
  e.grantAll();
  e.ackAll();
  e.ready();
  auto held = [&] { return testkit::ReadText(e.reserve).value_or("").size() == kSize; };
  ASSERT_TRUE(held());
  EXPECT_EQ(testkit::ModeOf(e.reserve), mode_t{0600});

  testkit::MakeDir(e.tmp.Sub("chats/n1.json.tmp"));
  EXPECT_TRUE(
      e.mgr().Send(SendReq{.Engine = "claude", .Text = "q", .NewID = "n1"}).error().Is(kBusy));
  EXPECT_TRUE(held()) << "spent on a refused prompt";

  e.send(SendReq{.ChatID = "c1", .Engine = "claude", .Text = "q2"});
  const std::string runId = e.runner->WaitForRun().RunID;
  testkit::MakeDir(e.tmp.Sub("chats/c1.json.tmp"));
  e.runner->Feed(runId, {.Type = "text_delta", .Text = "답"});
  e.clock.Advance(1s);
  EXPECT_TRUE(held()) << "spent on the save of a run still going";
  e.journal.clear();
  e.runner->End(runId, {.Type = "done", .Finished = true});
  ASSERT_TRUE(e.idle());
  EXPECT_FALSE(testkit::PathExists(e.reserve));
  // The failed save itself was logged at the first failure.
  EXPECT_THAT(e.logs(), ElementsAre("저장 공간이 모자라 남겨 둔 자리를 씀"));

  ASSERT_EQ(::rmdir(e.tmp.Sub("chats/c1.json.tmp").c_str()), 0);
  e.clock.Advance(5s);
  EXPECT_THAT(Kinds(e.load("c1")->Items), ElementsAre("user", "assistant", "user", "assistant"));
  EXPECT_TRUE(held());
  EXPECT_EQ(RunsOnDisk(e), R"({"chats":[],"runs":[]})");

  Env blocked;
  blocked.reserve = blocked.tmp.Sub("chat-reserve");
  testkit::MakeDir(blocked.reserve);
  blocked.ready();
  blocked.send(testing::Prompt("q"));
  blocked.clock.Advance(1s);
  EXPECT_THAT(blocked.logs(), ElementsAre(StartsWith("남겨 둘 자리를 못 만듦: ")));
  EXPECT_TRUE(testkit::ListDir(blocked.reserve).empty());
}

}  // namespace
}  // namespace pelmora::appchat
