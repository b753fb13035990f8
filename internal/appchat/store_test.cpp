#include "internal/appchat/store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/fsx/fsx.h"
#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::appchat {
namespace {

using testkit::ModeOf;
using testkit::PathExists;
using testkit::ReadText;
using testkit::WriteText;

// One item of every written form.
std::vector<Item> everyForm() {
  return {
      {.Kind = "user",
       .Text = "이 사진 <봐> & 😀\u2028",
       .Attachments = {{.ID = "img-1",
                        .Name = "a.png",
                        .Type = "image/png",
                        .Size = 1,
                        .Width = 2,
                        .Height = 3}}},
      {.Kind = "assistant", .Text = "답\n\"quoted\""},
      {.Kind = "tool", .Name = "desktop_click", .Summary = "누름", .OK = true},
      {.Kind = "tool", .Name = "n", .Summary = "s", .OK = false},
      {.Kind = "tool", .Name = "n", .Summary = ""},
      {.Kind = "error", .Code = "internal"},
      {.Kind = "error", .Code = "cli_failed", .Detail = "exit 1"},
      {.Kind = "user", .Text = ""},
  };
}

Chat chatOf(std::string id, std::vector<Item> items = everyForm()) {
  return Chat{.ID = std::move(id),
              .Engine = "claude",
              .Model = "opus",
              .Title = "제목",
              .Session = "sess-1",
              .Items = std::move(items),
              .Created = 1767225600000,
              .Updated = 1767225601000,
              .Have = 2,
              .Stopped = ""};
}

TEST(ChatTest, FileFormIsCompactWithOptionalMembersLeftOut) {
  Chat bare{.ID = "c1", .Engine = "claude", .Title = "t", .Created = 1, .Updated = 2};
  EXPECT_EQ(encodeChat(bare),
            R"({"id":"c1","engine":"claude","title":"t","items":[],"created":1,"updated":2,)"
            R"("have":0})");
  Chat full{.ID = "c2",
            .Engine = "codex",
            .Model = "gpt-5",
            .Title = "<t>",
            .Session = "s",
            .Items = {{.Kind = "user", .Text = "hi"}, {.Kind = "tool", .Name = "n"}},
            .Created = -5,
            .Updated = 1767225600000,
            .Have = 1,
            .Stopped = "gone"};
  EXPECT_EQ(encodeChat(full),
            R"({"id":"c2","engine":"codex","model":"gpt-5","title":"\u003ct\u003e",)"
            R"("session":"s","items":[{"kind":"user","text":"hi"},)"
            R"({"kind":"tool","name":"n","summary":"","ok":null}],"created":-5,)"
            R"("updated":1767225600000,"have":1,"stopped":"gone"})");
}

// The text goes out in pieces from a buffer that never grows by doubling: an item larger than
// a piece gets a buffer of exactly its size. Pieces put together are the whole text.
TEST(ChatTest, EncodingHandsOutPiecesFromABufferThatNeverDoubles) {
  std::vector<Item> items = everyForm();
  items.push_back({.Kind = "assistant", .Text = "bad \xff\xfe bytes \xe2\x80"});
  items.push_back({.Kind = "note", .Text = "ignored"});
  items.push_back({.Kind = "user", .Text = std::string(300000, '<')});  // 1.8 MB written
  for (int i = 0; i < 4000; ++i) items.push_back({.Kind = "assistant", .Text = "x\x01\t/\\"});
  items.push_back({.Kind = "assistant", .Text = std::string(700000, 'a')});
  Chat c = chatOf("sized", items);
  c.Created = -1234567890123;
  c.Stopped = "too_big";

  std::string whole;
  std::vector<size_t> pieces;
  const char* last = nullptr;
  size_t buffers = 0;
  ASSERT_TRUE(encodeChat(c, [&](std::string_view piece) {
    pieces.push_back(piece.size());
    buffers += piece.data() != last;
    last = piece.data();
    whole.append(piece);
    return true;
  }));
  EXPECT_EQ(whole, encodeChat(c));
  size_t from = whole.find("\"items\":") + 8;
  EXPECT_EQ(whole.substr(from, whole.find(",\"created\"") - from), base::json::Encode(items));
  // The big item went out alone, from a buffer of exactly its size (comma included).
  const size_t big = base::json::Encode(items[10]).size() + 1;
  EXPECT_THAT(pieces, ::testing::Contains(big));
  EXPECT_LE(*std::max_element(pieces.begin(), pieces.end()), big);
  EXPECT_EQ(buffers, 2u);  // the first buffer, then the big item's

  // A refused piece ends the handing out.
  int calls = 0;
  EXPECT_FALSE(encodeChat(c, [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

TEST(ChatTest, DerivedValues) {
  Chat c{.Items = {{.Kind = "user", .Text = "ab"},
                   {.Kind = "tool", .Name = "desktop_click"},
                   {.Kind = "error", .Code = "x"}},
         .Have = 2};
  EXPECT_EQ(c.chars(), 15u);
  EXPECT_TRUE(c.pending());
  c.Have = 3;
  EXPECT_FALSE(c.pending());
  c.Have = 1;
  c.Stopped = "gone";
  EXPECT_FALSE(c.pending());

  Chat full = chatOf("x");
  EXPECT_EQ(full.summary(), (Summary{.ID = "x",
                                     .Engine = "claude",
                                     .Model = "opus",
                                     .Title = "제목",
                                     .Updated = 1767225601000}));
  EXPECT_EQ(base::json::Encode(Summary{.ID = "a", .Engine = "codex", .Title = "t", .Updated = 5}),
            R"({"id":"a","engine":"codex","title":"t","updated":5,"running":false})");
  EXPECT_EQ(
      base::json::Encode(Summary{
          .ID = "a", .Engine = "claude", .Model = "m", .Title = "", .Updated = 0, .Running = true}),
      R"({"id":"a","engine":"claude","model":"m","title":"","updated":0,"running":true})");
}

TEST(ChatTest, SortSummariesNewestFirstThenById) {
  std::vector<Summary> rows = {{.ID = "b", .Updated = 5},
                               {.ID = "c", .Updated = 9},
                               {.ID = "a", .Updated = 5},
                               {.ID = "B", .Updated = 5},
                               {.ID = "d", .Updated = 1}};
  sortSummaries(rows);
  std::vector<std::string> ids;
  for (const Summary& r : rows) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "B", "a", "b", "d"}));
}

class StoreTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp_;
  std::string dir_ = tmp_.Sub("App/chats");
  store st_{dir_};

  void file(const std::string& name, const std::string& text) {
    WriteText(fsx::Join(dir_, name), text, 0600);
  }
  // The ids `all` hands over, in order, and the broken names.
  std::pair<std::vector<std::string>, std::vector<std::string>> listing() {
    std::vector<std::string> ids;
    std::vector<std::string> broken = st_.all([&](Chat&& c) { ids.push_back(c.ID); });
    return {ids, broken};
  }
};

TEST_F(StoreTest, SaveCreatesPrivateFolderAndFileAndLoadsBackEveryForm) {
  testkit::ScopedUmask mask(0);
  Chat c = chatOf("AbC_-9");
  ASSERT_TRUE(st_.save(c));
  EXPECT_EQ(ModeOf(tmp_.Sub("App")), 0700u);
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(fsx::Join(dir_, "AbC_-9.json")), 0600u);
  EXPECT_EQ(ReadText(fsx::Join(dir_, "AbC_-9.json")), encodeChat(c));
  EXPECT_FALSE(PathExists(fsx::Join(dir_, "AbC_-9.json.tmp")));
  EXPECT_EQ(st_.load("AbC_-9"), c);

  // A leftover temporary file of a killed save, with a looser mode, is replaced and gone.
  WriteText(fsx::Join(dir_, "AbC_-9.json.tmp"), "half a ch", 0644);
  c.Title = "새 제목";
  ASSERT_TRUE(st_.save(c));
  EXPECT_EQ(st_.load("AbC_-9"), c);
  EXPECT_EQ(ModeOf(fsx::Join(dir_, "AbC_-9.json")), 0600u);
  EXPECT_FALSE(PathExists(fsx::Join(dir_, "AbC_-9.json.tmp")));
}

TEST_F(StoreTest, BadIdsAreRefusedBeforeTheDisk) {
  for (std::string id :
       std::vector<std::string>{"", "a b", "../x", std::string(65, 'a'), "a.json", "é"}) {
    SCOPED_TRACE(id);
    auto l = st_.load(id);
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().Is(kBadChatID));
    EXPECT_EQ(l.error().Text(), "bad chat id");
    auto s = st_.save(chatOf(id));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(kBadChatID));
    EXPECT_TRUE(st_.remove(id).error().Is(kBadChatID));
  }
  EXPECT_FALSE(PathExists(dir_));
  EXPECT_TRUE(st_.save(chatOf(std::string(64, 'a'))));
}

TEST_F(StoreTest, LoadChecksTheFileAgainstItsName) {
  file("mismatch.json", R"({"id":"other","engine":"claude","items":[]})");
  file("nullitems.json", R"({"id":"nullitems","items":null})");
  file("noitems.json", R"({"id":"noitems","engine":"claude"})");
  file("empty.json", R"({"id":"empty","engine":"claude","items":[]})");
  file("low.json", R"({"id":"low","items":[],"have":-3})");
  file("high.json",
       R"({"id":"high","items":[{"kind":"user","text":"a"},{"kind":"assistant","text":"b"},)"
       R"({"kind":"tool","name":"n","summary":"s","ok":null},{"kind":"error","code":"x"}],)"
       R"("have":99})");
  file("badjson.json", R"({"id":"badjson","items":[)");
  file("badtype.json", R"({"id":"badtype","items":[],"have":"3"})");
  file("FOLDED.json", R"({"ID":"FOLDED","Items":[],"HAVE":0,"extra":{"x":1}})");

  for (const char* id : {"mismatch", "nullitems", "noitems"}) {
    auto l = st_.load(id);
    ASSERT_FALSE(l) << id;
    EXPECT_TRUE(l.error().Is(kBrokenChatFile)) << id;
    EXPECT_EQ(l.error().Text(), "broken chat file");
  }
  EXPECT_TRUE(st_.load("empty")->Items.empty());
  EXPECT_EQ(st_.load("low")->Have, 0);
  auto high = st_.load("high");
  ASSERT_TRUE(high);
  EXPECT_EQ(high->Have, 4);
  EXPECT_FALSE(high->Items[2].OK.has_value());
  EXPECT_FALSE(st_.load("badjson"));
  EXPECT_FALSE(st_.load("badtype"));
  EXPECT_TRUE(st_.load("FOLDED"));
  auto missing = st_.load("missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(fsx::kNotExist));
}

TEST_F(StoreTest, AllListsReadableChatsInNameOrderAndNamesTheBrokenOnes) {
  auto [none, none_broken] = listing();  // the folder does not exist yet
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none_broken.empty());

  ASSERT_TRUE(st_.save(chatOf("b")));
  ASSERT_TRUE(st_.save(chatOf("A")));
  file("c.json", R"({"id":"other","items":[]})");
  file("d.json", R"({"id":"d","items":null})");
  file("e.json", R"({"id":"e","items":[]})");
  file("f.json", "not json");
  file("a b.json", R"({"id":"a b","items":[]})");           // a blank in the stem
  file(std::string(65, 'g') + ".json", R"({"items":[]})");  // a stem of 65
  file("h.json.tmp", R"({"id":"h","items":[]})");           // a save's leftover
  file("i.txt", R"({"id":"i","items":[]})");
  testkit::MakeDir(fsx::Join(dir_, "x.json"));                      // a folder
  ASSERT_EQ(::mkfifo(fsx::Join(dir_, "p.json").c_str(), 0600), 0);  // would block a read
  testkit::MakeSymlink("/dev/zero", fsx::Join(dir_, "z.json"));     // would never end
  testkit::MakeSymlink(fsx::Join(dir_, "gone"), fsx::Join(dir_, "y.json"));

  auto [ids, broken] = listing();
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "b", "e"}));
  EXPECT_EQ(broken, (std::vector<std::string>{"c.json", "d.json", "f.json"}));
  // A broken file stays as it was.
  EXPECT_EQ(ReadText(fsx::Join(dir_, "c.json")), R"({"id":"other","items":[]})");
}

TEST_F(StoreTest, RemoveTakesTheFileAndAMissingOneIsFine) {
  ASSERT_TRUE(st_.save(chatOf("c1")));
  EXPECT_TRUE(st_.remove("c1"));
  EXPECT_FALSE(PathExists(fsx::Join(dir_, "c1.json")));
  EXPECT_TRUE(st_.remove("c1"));
  EXPECT_TRUE(st_.remove("never"));
}

// A chat of about `bytes` bytes whose title tells it apart.
Chat largeChat(const std::string& title, size_t bytes) {
  Chat c = chatOf("big");
  c.Title = title;
  std::vector<Item> forms = everyForm();
  c.Items.clear();
  size_t n = 0;
  for (size_t i = 0; n < bytes; ++i) {
    Item item = forms[i % forms.size()];
    if (item.Kind == "assistant") item.Text += std::string(400, 'a' + i % 26) + title;
    n += encodeChat(Chat{.Items = {item}}).size();
    c.Items.push_back(std::move(item));
  }
  return c;
}

// A save killed at any moment (a crash, a power loss on a journaling file system, a kill by the
// system) leaves the chat file as it was or as the save meant it, never half of it.
TEST_F(StoreTest, ASaveKilledAtAnyMomentLeavesTheOldOrTheNewChat) {
  // Large enough that a save spans many writes, small enough for 42 rounds on a slow machine.
  const Chat older = largeChat("older", 3 << 17);
  const Chat newer = largeChat("newer", 4 << 17);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(st_.save(newer));
  ASSERT_TRUE(st_.save(older));
  const auto save = (std::chrono::steady_clock::now() - start) / 2;
  constexpr int kRounds = 42;
  int saw_older = 0, saw_newer = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    int progress[2];
    ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves the newer and the older chat in turn until it is killed, telling the parent
      // after each save.
      ::close(progress[0]);
      for (int i = 0;; ++i) {
        (void)st_.save(i % 2 == 0 ? newer : older);
        (void)!::write(progress[1], "s", 1);
      }
    }
    ::close(progress[1]);
    // The kill lands in the first, second or third save, at a different point of it each time.
    char byte;
    for (int done = 0; done < round % 3; ++done) ASSERT_EQ(::read(progress[0], &byte, 1), 1);
    std::this_thread::sleep_for(save * ((round / 3) * 5 % 14) / 14);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ::close(progress[0]);

    auto loaded = st_.load("big");
    ASSERT_TRUE(loaded) << loaded.error().Text();
    if (loaded->Title == "older") {
      ++saw_older;
      ASSERT_EQ(*loaded, older);
    } else {
      ++saw_newer;
      ASSERT_EQ(*loaded, newer);
    }
  }
  auto [ids, broken] = listing();
  EXPECT_EQ(ids, (std::vector<std::string>{"big"}));
  EXPECT_TRUE(broken.empty());
  // Kills at the start of the first and of the second save leave one each.
  EXPECT_GT(saw_older, 0);
  EXPECT_GT(saw_newer, 0);
}

}  // namespace
}  // namespace pelmora::appchat
