#include "rec/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "internal/base/json.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"
#include "rec/cli.h"
#include "rec/output_file.h"
#include "rec/preflight.h"

namespace pelmora::rec {
namespace {

TEST(OutputTest, LinesAreCompactSortedWithEscapedSlashes) {
  const Json::Object obj = {
      {"path", "/Users/me/Movies/a<b>&c.mp4"},
      {"event", "saved"},
      {"bytes", int64_t{123456789012}},
      {"scale", 2.0},
      {"span_s", 1.5},
      {"complete_fps", 0.1},
      {"ok", true},
      {"title", "한글 \"따옴표\"\n"},
      {"windows", Json::List{Json::Object{{"y", -3}, {"app", ""}, {"B", false}}}},
      {"Z", Json::Object{}},
  };
  EXPECT_EQ(EncodeLine(obj),
            R"({"Z":{},"bytes":123456789012,"complete_fps":0.1,"event":"saved","ok":true,)"
            R"("path":"\/Users\/me\/Movies\/a<b>&c.mp4","scale":2,"span_s":1.5,)"
            R"("title":"한글 \"따옴표\"\n","windows":[{"B":false,"app":"","y":-3}]})");
  // A JSON reader gets the path back unchanged.
  auto doc = base::json::Document::Parse(*EncodeLine(obj));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Root().Member("path")->StringOrEmpty(), "/Users/me/Movies/a<b>&c.mp4");
}

TEST(OutputTest, NumbersWithoutAJsonFormGiveNoLine) {
  EXPECT_EQ(EncodeLine({{"x", std::nan("")}}), std::nullopt);
  EXPECT_EQ(EncodeLine({{"l", Json::List{std::numeric_limits<double>::infinity()}}}), std::nullopt);
  EXPECT_EQ(EncodeLine({{"d", 1.983}}), R"({"d":1.983})");
}

TEST(FlagTest, TheValueAfterTheFirstOccurrence) {
  const std::vector<std::string> args = {"record",  "--title", "--out",   "--seconds", "2.5",
                                         "--title", "second",  "--raise", "--fps"};
  EXPECT_EQ(flag(args, "--title"), "--out");
  EXPECT_EQ(flag(args, "--seconds"), "2.5");
  EXPECT_EQ(flag(args, "--raise"), "--fps");
  EXPECT_EQ(flag(args, "--fps"), std::nullopt);  // last argument
  EXPECT_EQ(flag(args, "--start-at"), std::nullopt);
  EXPECT_EQ(flag(args, "record"), "--title");
  EXPECT_EQ(flag({}, "--out"), std::nullopt);
}

TEST(PreflightTest, VersionIsTheFirstThreeNumbersOfTheRelease) {
  struct Case {
    const char* release;
    const char* want;
  };
  const Case cases[] = {{"6.1.0-18-amd64", "6.1.0"},
                        {"23.4.0", "23.4.0"},
                        {"5.15.153.1-microsoft-standard-WSL2", "5.15.153"},
                        {"6.8", "6.8.0"},
                        {"7", "7.0.0"},
                        {"", "0.0.0"},
                        {"x", "0.0.0"},
                        {"6.18.44+deb13", "6.18.44"}};
  for (const auto& c : cases) EXPECT_EQ(versionOfRelease(c.release), c.want) << c.release;
}

TEST(PreflightTest, ProcessFacts) {
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(pathOf(getpid()), self);
  EXPECT_EQ(pathOf(0), "");
  EXPECT_EQ(pathOf(-1), "");
  EXPECT_EQ(pathOf(std::numeric_limits<pid_t>::max()), "");
  // The system function is macOS's; here there is none.
  EXPECT_EQ(responsiblePid(getpid()), -1);
  EXPECT_STREQ(archName(), "x86_64");

  const Json::Object facts = preflightInfo();
  std::vector<std::string> keys;
  for (const auto& [k, v] : facts) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"accessibility", "arch", "macos", "parent_path", "pid",
                                      "ppid", "responsible_path", "responsible_pid", "screen"}));
  EXPECT_EQ(facts.at("pid"), Json(static_cast<int64_t>(getpid())));
  EXPECT_EQ(facts.at("ppid"), Json(static_cast<int64_t>(getppid())));
  EXPECT_EQ(facts.at("parent_path"), Json(pathOf(getppid())));
  EXPECT_EQ(facts.at("responsible_pid"), Json(-1));
  EXPECT_EQ(facts.at("responsible_path"), Json(""));
}

TEST(OutputFileTest, RemovesOnlyAFileOrALinkNeverFollowingIt) {
  testkit::TempDir dir;
  testkit::WriteText(dir.Sub("old.mp4"), "old");
  testkit::WriteText(dir.Sub("target/keep.txt"), "keep");
  testkit::MakeSymlink(dir.Sub("target"), dir.Sub("link.mp4"));
  testkit::MakeSymlink(dir.Sub("missing"), dir.Sub("dangling.mp4"));
  testkit::WriteText(dir.Sub("folder.mp4/inside.txt"), "inside");
  for (const char* name : {"old.mp4", "link.mp4", "dangling.mp4", "folder.mp4", "none.mp4"}) {
    removeOutputFile(dir.Sub(name));
  }
  EXPECT_FALSE(testkit::PathExists(dir.Sub("old.mp4")));
  EXPECT_FALSE(testkit::PathExists(dir.Sub("link.mp4")));
  EXPECT_FALSE(testkit::PathExists(dir.Sub("dangling.mp4")));
  EXPECT_EQ(testkit::ReadText(dir.Sub("target/keep.txt")), "keep");
  // A mistyped output path must never cost a folder.
  EXPECT_EQ(testkit::ReadText(dir.Sub("folder.mp4/inside.txt")), "inside");
}

TEST(OutputFileTest, AbsolutePathsAreNotNormalised) {
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(absolutePath("a.mp4"), cwd + "/a.mp4");
  EXPECT_EQ(absolutePath("x/../a.mp4"), cwd + "/x/../a.mp4");
  EXPECT_EQ(absolutePath("/tmp/a.mp4"), "/tmp/a.mp4");
}

}  // namespace
}  // namespace pelmora::rec
