#include "internal/state/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::state {
namespace {

using std::chrono::system_clock;
using testkit::Lines;
using testkit::ReadText;

// 2026-03-05T00:41:07Z
const system_clock::time_point kWhen = system_clock::from_time_t(1772671267);

TEST(AppendLogTest, LocalTimeInRfc3339WithTheZoneOffset) {
  testkit::TempDir dir;
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX zone rules, so the test needs no zone database.
  const Case cases[] = {
      {"KST-9", "2026-03-05T09:41:07+09:00 hi\n"},
      {"UTC0", "2026-03-05T00:41:07Z hi\n"},
      {"NST3:30", "2026-03-04T21:11:07-03:30 hi\n"},
      {"XYZ-5:45", "2026-03-05T06:26:07+05:45 hi\n"},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv tz("TZ", c.tz);
    std::string app = dir.Sub(c.tz);
    ASSERT_TRUE(AppendLogAtForTesting(app, "hi", kWhen));
    EXPECT_EQ(ReadText(app + "/update.log"), c.want) << c.tz;
  }
}

TEST(AppendLogTest, AMessageIsAlwaysOneLine) {
  testkit::TempDir dir;
  testkit::ScopedEnv tz("TZ", "UTC0");
  struct Case {
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      {"a\nb\n\n", "a / b"},
      {"a\r\nb\r\n", "a / b"},
      {"a\rb", "a / b"},
      {"a\n\nb", "a /  / b"},
      {"\n\n", ""},
      {"", ""},
      {"연결 끊김: 시간 초과", "연결 끊김: 시간 초과"},
  };
  for (const auto& c : cases) {
    std::string app = dir.Sub("app");
    testkit::WriteText(app + "/update.log", "");
    ASSERT_TRUE(AppendLogAtForTesting(app, c.message, kWhen));
    EXPECT_EQ(ReadText(app + "/update.log"), std::string("2026-03-05T00:41:07Z ") + c.want + "\n")
        << c.message;
  }
}

TEST(AppendLogTest, EmptyOrMissingLogGivesExactlyOneLine) {
  testkit::TempDir dir;
  testkit::ScopedEnv tz("TZ", "UTC0");
  for (const char* before : {"", "\n", "\n\n\n"}) {
    testkit::WriteText(dir.Sub("app/update.log"), before);
    ASSERT_TRUE(AppendLogAtForTesting(dir.Sub("app"), "x", kWhen));
    EXPECT_EQ(ReadText(dir.Sub("app/update.log")), "2026-03-05T00:41:07Z x\n");
  }
  ASSERT_TRUE(AppendLogAtForTesting(dir.Sub("missing"), "x", kWhen));
  EXPECT_EQ(ReadText(dir.Sub("missing/update.log")), "2026-03-05T00:41:07Z x\n");
}

TEST(AppendLogTest, KeepsTheNewest500Lines) {
  testkit::TempDir dir;
  std::string app = dir.path();
  struct Case {
    int before;
    size_t after;
  };
  for (auto c : {Case{499, 500}, Case{500, 500}, Case{700, 500}}) {
    std::string old;
    for (int i = 1; i <= c.before; ++i) old += "old " + std::to_string(i) + "\n";
    testkit::WriteText(app + "/update.log", old);
    ASSERT_TRUE(AppendLog(app, "new"));
    auto lines = Lines(*ReadText(app + "/update.log"));
    ASSERT_EQ(lines.size(), c.after) << c.before;
    EXPECT_EQ(lines.front(), "old " + std::to_string(c.before - static_cast<int>(c.after) + 2));
    EXPECT_TRUE(lines.back().ends_with(" new")) << lines.back();
    EXPECT_EQ(lines[lines.size() - 2], "old " + std::to_string(c.before));
  }
}

TEST(AppendLogTest, KeepsBlankLinesOfTheOldLogAndCutsItsTrailingBreaks) {
  testkit::TempDir dir;
  testkit::ScopedEnv tz("TZ", "UTC0");
  testkit::WriteText(dir.Sub("update.log"), "one\n\ntwo\n\n\n");
  ASSERT_TRUE(AppendLogAtForTesting(dir.path(), "three", kWhen));
  EXPECT_EQ(ReadText(dir.Sub("update.log")), "one\n\ntwo\n2026-03-05T00:41:07Z three\n");
}

TEST(AppendLogTest, ModesAndNoTemporaryFileLeft) {
  testkit::TempDir dir;
  testkit::ScopedUmask mask(0077);
  std::string app = dir.Sub("Pelmora/App");
  ASSERT_TRUE(AppendLog(app, "x"));
  EXPECT_EQ(testkit::ModeOf(app), 0755u);
  EXPECT_EQ(testkit::ModeOf(app + "/update.log"), 0644u);
  EXPECT_EQ(testkit::ListDir(app), std::vector<std::string>{"update.log"});
}

TEST(AppendLogTest, FailsWhenTheFolderCannotBeMade) {
  testkit::TempDir dir;
  testkit::WriteText(dir.Sub("file"), "x");
  EXPECT_FALSE(AppendLog(dir.Sub("file/App"), "x"));
}

TEST(LogGuardTest, RemovingTheFolderSilencesTheLogForGood) {
  testkit::TempDir dir;
  std::string app = dir.Sub("App");
  LogGuard guard;
  guard.log(app, "before");
  ASSERT_EQ(Lines(ReadText(app + "/update.log").value_or("")).size(), 1u);
  testkit::WriteText(app + "/chats/c.json", "{}", 0400);

  ASSERT_TRUE(guard.removeDataDir(app));
  EXPECT_TRUE(guard.Gone());
  EXPECT_FALSE(testkit::PathExists(app));

  // Even when the folder is back, this process writes no further line.
  testkit::MakeDir(app);
  guard.log(app, "after");
  EXPECT_FALSE(testkit::PathExists(app + "/update.log"));
}

TEST(LogGuardTest, AFailedRemovalAlsoSilencesTheLog) {
  testkit::TempDir dir;
  testkit::WriteText(dir.Sub("file"), "x");
  LogGuard guard(std::chrono::milliseconds(1));
  // A folder below a file can be neither removed nor found missing.
  EXPECT_FALSE(guard.removeDataDir(dir.Sub("file/App")));
  EXPECT_TRUE(guard.Gone());
  guard.log(dir.Sub("App"), "after");
  EXPECT_FALSE(testkit::PathExists(dir.Sub("App")));
}

// A line the app log cannot take goes to standard error with the reason, as one line; a line
// the log took does not.
TEST(LogGuardTest, ALineTheLogCannotTakeGoesToStandardError) {
  testkit::TempDir dir;
  testkit::WriteText(dir.Sub("file"), "x");
  LogGuard guard;
  ::testing::internal::CaptureStderr();
  guard.log(dir.Sub("file/App"), "대화 파일을 못 씀: 가득 참\n둘째 줄");
  guard.log(dir.Sub("App"), "written");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Lines(err).size(), 1u) << err;
  EXPECT_NE(err.find(" 앱 로그를 못 씀 (mkdir "), std::string::npos) << err;
  EXPECT_NE(err.find("): 대화 파일을 못 씀: 가득 참 / 둘째 줄\n"), std::string::npos) << err;
  EXPECT_EQ(Lines(ReadText(dir.Sub("App/update.log")).value_or("")).size(), 1u);
}

TEST(LogGuardTest, RefusesPathsThatAreNotAFolderBelowTheRoot) {
  testkit::TempDir dir;
  LogGuard guard;
  for (const char* p : {"", "relative", "Library/Application Support/Pelmora/App", "/", "//"}) {
    auto st = guard.removeDataDir(p);
    ASSERT_FALSE(st) << p;
    EXPECT_NE(st.error().Text().find("지울 수 없는 폴더 경로"), std::string::npos);
  }
  // Nothing was silenced by a refusal.
  EXPECT_FALSE(guard.Gone());
  guard.log(dir.path(), "still logging");
  EXPECT_TRUE(testkit::PathExists(dir.Sub("update.log")));
}

}  // namespace
}  // namespace pelmora::state
