#include "internal/appchat/item.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"

namespace pelmora::appchat {
namespace {

namespace json = base::json;

AttachMeta meta(std::string id) {
  return AttachMeta{.ID = std::move(id),
                    .Name = "a.png",
                    .Type = "image/png",
                    .Size = 10,
                    .Width = 2,
                    .Height = 3};
}

struct FormCase {
  const char* name;
  Item item;
  const char* want;
};

TEST(ItemJsonTest, EachKindWritesItsOwnMembers) {
  const FormCase cases[] = {
      {"prompt", {.Kind = "user", .Text = "hi"}, R"({"kind":"user","text":"hi"})"},
      {"prompt with images",
       {.Kind = "user", .Attachments = {meta("img-1"), meta("img-2")}},
       R"({"kind":"user","text":"","attachments":[)"
       R"({"id":"img-1","name":"a.png","type":"image/png","size":10,"width":2,"height":3},)"
       R"({"id":"img-2","name":"a.png","type":"image/png","size":10,"width":2,"height":3}]})"},
      {"empty reply", {.Kind = "assistant"}, R"({"kind":"assistant","text":""})"},
      {"reply with stray members",
       {.Kind = "assistant", .Text = "x", .Name = "n", .OK = true, .Code = "c", .Detail = "d"},
       R"({"kind":"assistant","text":"x"})"},
      {"running tool step",
       {.Kind = "tool"},
       R"({"kind":"tool","name":"","summary":"","ok":null})"},
      {"tool step done",
       {.Kind = "tool", .Text = "t", .Name = "desktop_click", .Summary = "누름", .OK = true},
       R"({"kind":"tool","name":"desktop_click","summary":"누름","ok":true})"},
      {"tool step failed",
       {.Kind = "tool", .Name = "n", .Summary = "s", .OK = false},
       R"({"kind":"tool","name":"n","summary":"s","ok":false})"},
      {"error", {.Kind = "error", .Code = "internal"}, R"({"kind":"error","code":"internal"})"},
      {"error with detail",
       {.Kind = "error", .Code = "cli_failed", .Detail = "exit 1"},
       R"({"kind":"error","code":"cli_failed","detail":"exit 1"})"},
      {"error without code", {.Kind = "error"}, R"({"kind":"error","code":""})"},
      {"unknown kind", {.Kind = "note", .Text = "x", .Code = "c"}, R"({"kind":"note"})"},
      {"escapes",
       {.Kind = "assistant", .Text = "<b> & \u2028 한 😀 \"q\"\n"},
       "{\"kind\":\"assistant\",\"text\":\"\\u003cb\\u003e \\u0026 \\u2028 한 😀 \\\"q\\\"\\n\"}"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::Encode(c.item), c.want);
  }
}

TEST(ItemJsonTest, ReadingTakesEveryMemberWhateverTheKind) {
  auto item = json::Decode<Item>(
      R"({"kind":"tool","text":"t","name":"n","summary":"s","ok":true,"code":"c",)"
      R"("detail":"d","attachments":[{"id":"img-1","name":"a.png","type":"image/png",)"
      R"("size":10,"width":2,"height":3}],"other":1})");
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(*item, (Item{.Kind = "tool",
                         .Text = "t",
                         .Name = "n",
                         .Summary = "s",
                         .OK = true,
                         .Code = "c",
                         .Detail = "d",
                         .Attachments = {meta("img-1")}}));

  for (const char* text : {R"({"kind":"tool","ok":null})", R"({"kind":"tool"})"}) {
    auto open = json::Decode<Item>(text);
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->OK.has_value()) << text;
  }
  auto folded = json::Decode<Item>(R"({"KIND":"user","Text":"hi","OK":false})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(*folded, (Item{.Kind = "user", .Text = "hi", .OK = false}));
  EXPECT_FALSE(json::Decode<Item>(R"({"kind":"tool","ok":"yes"})"));

  // Every written form reads back as it was.
  std::vector<Item> items = {{.Kind = "user", .Text = "hi", .Attachments = {meta("img-3")}},
                             {.Kind = "tool", .Name = "n"},
                             {.Kind = "tool", .Name = "n", .OK = false},
                             {.Kind = "error", .Code = "c", .Detail = "d"}};
  auto back = json::Decode<std::vector<Item>>(json::Encode(items));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, items);
}

TEST(ItemTest, UploadCopyDropsDetailAndImagesAndCutsOnWholeCharacters) {
  const std::string ascii50001(50001, 'a');
  std::string astral25001;
  for (int i = 0; i < 25001; ++i) astral25001 += "😀";
  const std::string exact = std::string(49998, 'a') + "😀";  // 50,000 units

  struct Case {
    const char* name;
    Item item;
    const char* lang;
    Item want;
  };
  const Case cases[] = {
      {"error loses its detail",
       {.Kind = "error", .Code = "x", .Detail = "d"},
       "ko",
       {.Kind = "error", .Code = "x"}},
      {"images only, Korean",
       {.Kind = "user", .Attachments = {meta("a"), meta("b"), meta("c")}},
       "ko",
       {.Kind = "user", .Text = "(사진 3장)"}},
      {"images only, English",
       {.Kind = "user", .Attachments = {meta("a"), meta("b"), meta("c")}},
       "en",
       {.Kind = "user", .Text = "(3 photos)"}},
      {"one image",
       {.Kind = "user", .Attachments = {meta("a")}},
       "en",
       {.Kind = "user", .Text = "(1 photo)"}},
      {"text stays, images go",
       {.Kind = "user", .Text = "look", .Attachments = {meta("a")}},
       "en",
       {.Kind = "user", .Text = "look"}},
      {"a reply without text gets no title",
       {.Kind = "assistant", .Attachments = {meta("a")}},
       "en",
       {.Kind = "assistant"}},
      {"kind, ok and code stay",
       {.Kind = "tool", .Name = "n", .Summary = "s", .OK = false, .Code = "c"},
       "en",
       {.Kind = "tool", .Name = "n", .Summary = "s", .OK = false, .Code = "c"}},
      {"text over 50,000 units",
       {.Kind = "assistant", .Text = ascii50001},
       "ko",
       {.Kind = "assistant", .Text = std::string(50000, 'a')}},
      {"characters above U+FFFF",
       {.Kind = "assistant", .Text = astral25001},
       "ko",
       {.Kind = "assistant", .Text = astral25001.substr(0, 25000 * 4)}},
      {"exactly 50,000 units",
       {.Kind = "user", .Text = exact},
       "ko",
       {.Kind = "user", .Text = exact}},
      {"an emoji that would straddle the limit",
       {.Kind = "user", .Text = std::string(49999, 'a') + "😀"},
       "ko",
       {.Kind = "user", .Text = std::string(49999, 'a')}},
      {"name and summary",
       {.Kind = "tool", .Name = std::string(99, 'n') + "😀", .Summary = std::string(301, 's')},
       "ko",
       {.Kind = "tool", .Name = std::string(99, 'n'), .Summary = std::string(300, 's')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.item.forUpload(c.lang), c.want);
  }
  // An uploaded error never carries a detail.
  EXPECT_EQ(json::Encode(Item{.Kind = "error", .Code = "x", .Detail = "d"}.forUpload("ko")),
            R"({"kind":"error","code":"x"})");
}

TEST(ItemTest, CharsCountsUTF16UnitsOfWhatTheKindShows) {
  EXPECT_EQ((Item{.Kind = "tool", .Name = "desktop_click"}.chars()), 13u);
  EXPECT_EQ((Item{.Kind = "tool", .Name = "ab", .Summary = "한😀"}.chars()), 5u);
  EXPECT_EQ((Item{.Kind = "error", .Code = "internal", .Detail = "long detail"}.chars()), 0u);
  EXPECT_EQ((Item{.Kind = "user", .Text = "a😀\xff"}.chars()), 4u);  // a bad byte counts 1
  EXPECT_EQ((Item{.Kind = "assistant", .Text = "한글", .Name = "ignored"}.chars()), 2u);
  EXPECT_EQ((Item{.Kind = "note", .Text = "x"}.chars()), 0u);
}

TEST(ItemTest, TrimSpaceTakesOnlyTheChatsTrimSet) {
  EXPECT_EQ(trimSpace("\u3000hello\t\n"), "hello");
  EXPECT_EQ(trimSpace("\u00a0hi "), "\u00a0hi");
  EXPECT_EQ(trimSpace("\r\n \t\u3000"), "");
  EXPECT_EQ(trimSpace("\vx\f"), "\vx\f");
  EXPECT_EQ(trimSpace(" a b "), "a b");
}

}  // namespace
}  // namespace pelmora::appchat
