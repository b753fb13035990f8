#include "internal/terminal/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "internal/fsx/fsx.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::terminal {
namespace {

size_t lineCount(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

class HistoryTest : public testing::Test {
 protected:
  std::string path() { return dir.Sub(std::string(kHistoryFile)); }
  std::string content() { return fsx::ReadFile(path(), 64 << 20).value(); }
  testkit::TempDir dir;
};

TEST_F(HistoryTest, EntriesAsLinesWithOnlyTheirMembers) {
  ASSERT_TRUE(ReadHistory(dir.path(), 50).value().empty());  // missing file: empty, no error
  ASSERT_TRUE(AppendHistory(dir.path(), {.at = "2026-01-02T03:04:05.5Z",
                                         .command = "ls <x>",
                                         .cwd = "/h",
                                         .exit = 0,
                                         .ms = 12,
                                         .source = "s",
                                         .action = "run"}));
  ASSERT_TRUE(AppendHistory(
      dir.path(), {.at = "t", .command = "sleep 9", .cwd = "/h", .action = "background"}));
  ASSERT_TRUE(AppendHistory(
      dir.path(), {.at = "t", .command = "sleep 9", .cwd = "/h", .action = "stop", .by = "quit"}));
  EXPECT_EQ(
      content(),
      "{\"at\":\"2026-01-02T03:04:05.5Z\",\"command\":\"ls \\u003cx\\u003e\",\"cwd\":\"/h\","
      "\"exit\":0,\"ms\":12,\"source\":\"s\",\"action\":\"run\"}\n"
      "{\"at\":\"t\",\"command\":\"sleep 9\",\"cwd\":\"/h\",\"ms\":0,\"action\":\"background\"}\n"
      "{\"at\":\"t\",\"command\":\"sleep 9\",\"cwd\":\"/h\",\"ms\":0,\"action\":\"stop\","
      "\"by\":\"quit\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HistoryTest, KeepsTheNewest1000Lines) {
  std::string old;
  for (int i = 0; i < 1000; i++) old += "{\"command\":\"c" + std::to_string(i) + "\"}\n";
  ASSERT_TRUE(fsx::WriteFile(path(), old, 0600));
  ASSERT_TRUE(AppendHistory(dir.path(), {.command = "new", .action = "run"}));
  std::string got = content();
  EXPECT_EQ(lineCount(got), 1000u);
  EXPECT_TRUE(got.starts_with("{\"command\":\"c1\"}\n"));
  EXPECT_NE(got.find("\"command\":\"new\""), std::string::npos);
  EXPECT_TRUE(got.ends_with("\"action\":\"run\"}\n"));
  EXPECT_FALSE(fsx::Exists(path() + ".tmp").value());
}

TEST_F(HistoryTest, ALastLineWithoutItsBreakIsRepaired) {
  ASSERT_TRUE(fsx::WriteFile(path(), "{\"command\":\"a\"}\n\n  \n{\"command\":\"b\"", 0600));
  ASSERT_TRUE(AppendHistory(dir.path(), {.command = "c", .action = "run"}));
  auto got = content();
  EXPECT_TRUE(got.starts_with("{\"command\":\"a\"}\n{\"command\":\"b\"\n{\"at\"")) << got;
  EXPECT_EQ(lineCount(got), 3u);
}

TEST_F(HistoryTest, CommandsAreCutTo500Characters) {
  ASSERT_TRUE(AppendHistory(dir.path(), {.command = std::string(600, 'x'), .action = "run"}));
  std::string han;
  for (int i = 0; i < 501; i++) han += "\xED\x95\x9C";  // 한
  ASSERT_TRUE(AppendHistory(dir.path(), {.command = han, .action = "run"}));
  auto got = ReadHistory(dir.path(), 50).value();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].command, han.substr(0, 1500));
  EXPECT_EQ(got[1].command, std::string(500, 'x'));
}

TEST_F(HistoryTest, ReadSkipsDamagedLinesNewestFirst) {
  std::string text;
  for (int i = 0; i < 10; i++) {
    text += "{\"command\":\"c" + std::to_string(i) +
            "\",\"action\":\"run\",\"exit\":" + std::to_string(i) + "}\n";
    if (i == 3) text += "not json\n";
    if (i == 7) text += "{\"command\":\n";
  }
  ASSERT_TRUE(fsx::WriteFile(path(), text, 0600));
  auto got = ReadHistory(dir.path(), 50).value();
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(got[i].command, "c" + std::to_string(9 - i));
    EXPECT_EQ(got[i].exit, 9 - i);
  }
  EXPECT_EQ(ReadHistory(dir.path(), 3).value().size(), 3u);
}

TEST(HistoryTime, Rfc3339WithoutTrailingZeros) {
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1767225600)) + milliseconds(120);
  std::string s = historyTime(t);
  EXPECT_NE(s.find(".12"), std::string::npos) << s;
  EXPECT_EQ(s.find(".120"), std::string::npos) << s;
  EXPECT_EQ(historyTime(system_clock::time_point(seconds(1767225600))).find('.'),
            std::string::npos);
}

}  // namespace
}  // namespace pelmora::terminal
