#include "internal/desktop/result.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/desktop/calllog.h"
#include "internal/desktop/perms.h"
#include "internal/desktop/state.h"
#include "internal/desktop/tool_result.h"
#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::desktop {
namespace {

TEST(ResultTest, WritesTheTwoShapes) {
  struct Case {
    Result r;
    std::string want;
  };
  const Case cases[] = {
      {{.OK = true}, R"({"ok":true,"content":[]})"},
      {failure("busy"), R"({"ok":false,"error":"busy"})"},
      {failure("timeout", "not run"), R"({"ok":false,"error":"timeout","message":"not run"})"},
      // The failure shape carries nothing of an answer.
      {{.Content = {{.Type = "text", .Text = "x"}},
        .IsError = true,
        .Error = "e",
        .Via = "physical"},
       R"({"ok":false,"error":"e"})"},
      {{.OK = true,
        .Content = {{.Type = "text", .Text = "<a&b>"},
                    {.Type = "image", .Data = "AAAA", .MimeType = "image/png"},
                    {.Type = "audio", .Text = "t", .Data = "d"},
                    {.Type = "image"}},
        .IsError = true,
        .code = "SECRET",
        .Via = "background"},
       R"({"ok":true,"content":[{"type":"text","text":"\u003ca\u0026b\u003e"},)"
       R"({"type":"image","data":"AAAA","mimeType":"image/png"},{"type":"text","text":"t"},)"
       R"({"type":"image","data":"","mimeType":""}],"isError":true,"via":"background"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::json::Encode(c.r), c.want);
  auto back = base::json::Decode<Result>(cases[4].want);
  ASSERT_TRUE(back);
  EXPECT_EQ(base::json::Encode(*back), cases[4].want);
}

TEST(ResultTest, EngineItemsBecomeContentUpTo50) {
  std::vector<contentItem> items;
  items.push_back({.type = "resource", .text = "skipped"});
  for (int i = 0; i < 60; ++i) items.push_back({.type = "text", .text = std::to_string(i)});
  auto c = contentOf(items);
  ASSERT_EQ(c.size(), 50u);
  EXPECT_EQ(c.front().Text, "0");
  EXPECT_EQ(c.back().Text, "49");
  Result r{.OK = true,
           .Content = contentOf({{.type = "image", .text = "no", .data = "abcd"},
                                 {.type = "text", .text = "xy", .data = "zz"}})};
  EXPECT_EQ(size(r), 6u);  // the image's data and the text's text
}

TEST(StateTest, SameStatesAndTheirForm) {
  State a{.allowed = true,
          .engine = "ready",
          .engineVersion = "1.4.0",
          .grants = {{"physical", "on"}, {"terminal", "off"}}};
  State b = a;
  EXPECT_TRUE(sameState(a, b));
  b.grants["terminal"] = "on";
  EXPECT_FALSE(sameState(a, b));
  b = a;
  b.perm = "granted";
  EXPECT_FALSE(sameState(a, b));
  State none, empty;
  empty.grants.clear();
  EXPECT_TRUE(sameState(none, empty));
  EXPECT_EQ(
      base::json::Encode(a),
      R"({"allowed":true,"perm":"unknown","screen":"unknown","engine":"ready","engineVersion":"1.4.0","grants":{"physical":"on","terminal":"off"},"terminal":false})");
}

TEST(CallLogTest, KeepsTheNewest500LinesInAPrivateFile) {
  testkit::ScopedEnv tz("TZ", "UTC");
  testkit::TempDir home;
  const std::string dir = home.Sub("App");
  const auto at = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  // A log with a blank line in the middle keeps it.
  testkit::WriteText(dir + "/desktop-calls.log", "first\n\nthird\n\n\n", 0644);
  ASSERT_TRUE(
      appendLog(dir, {.tool = "desktop_click", .app = "Notes", .ok = true, .headed = true}, at));
  EXPECT_EQ(
      testkit::ReadText(dir + "/desktop-calls.log"),
      "first\n\nthird\n"
      R"({"at":"2026-01-01T00:00:00Z","tool":"desktop_click","app":"Notes","ok":true,"headed":true})"
      "\n");
  EXPECT_EQ(testkit::ModeOf(dir + "/desktop-calls.log"), std::optional<mode_t>(0600));
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(appendLog(dir, {.tool = "t" + std::to_string(i), .error = "busy"}, at));
  }
  auto lines = testkit::Lines(testkit::ReadText(dir + "/desktop-calls.log").value_or(""));
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(),
            R"({"at":"2026-01-01T00:00:00Z","tool":"t0","ok":false,"error":"busy"})");
  EXPECT_EQ(lines.back(),
            R"({"at":"2026-01-01T00:00:00Z","tool":"t499","ok":false,"error":"busy"})");
  EXPECT_EQ(testkit::ListDir(dir), std::vector<std::string>{"desktop-calls.log"});

  // A log that cannot be replaced keeps what it had.
  testkit::MakeDir(dir + "/desktop-calls.log." + std::to_string(::getpid()) + ".tmp/x");
  EXPECT_FALSE(appendLog(dir, {.tool = "lost"}, at));
  EXPECT_EQ(testkit::Lines(testkit::ReadText(dir + "/desktop-calls.log").value_or("")).back(),
            lines.back());
}

TEST(PermsTest, ReadsTheEnginesAnswer) {
  struct Case {
    std::string out;
    std::string perm, screen;
    bool ok;
  };
  const Case cases[] = {
      {R"({"ok":true,"data":{"accessibility":{"state":"granted"},"screen_recording":{"state":"granted"}}})",
       "granted", "granted", true},
      {R"({"ok":false,"data":{"accessibility":{"state":"Granted"},"screen_recording":{"state":"not_determined"}}})",
       "denied", "denied", true},
      {R"({"data":{"accessibility":{"state":"granted"}}})", "granted", "unknown", true},
      {R"({"data":{"screen_recording":{"state":"granted"}}})", "", "", false},
      {"not json", "", "", false},
  };
  for (const auto& c : cases) {
    auto got = parsePerms(c.out);
    ASSERT_EQ(got.has_value(), c.ok) << c.out;
    if (!c.ok) continue;
    EXPECT_EQ(got->perm, c.perm) << c.out;
    EXPECT_EQ(got->screen, c.screen) << c.out;
  }
  EXPECT_EQ(base::ErrorText(parsePerms(R"({"data":{}})")), "권한 결과에 손쉬운 사용이 없습니다");
}

}  // namespace
}  // namespace pelmora::desktop
