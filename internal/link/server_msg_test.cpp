#include "internal/link/server_msg.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmora::link {
namespace {

TEST(ServerMsgTest, DropsWhatDoesNotDecodeOrHasNoKind) {
  const char* dropped[] = {
      "",
      "not json",
      "[]",
      R"(["t","ready"])",
      R"("ready")",
      "null",
      "{}",
      R"({"t":""})",
      R"({"t":null})",
      R"({"kind":"ready"})",
      R"({"t":5})",
      R"({"t":"ready","ok":"yes"})",
      R"({"t":"chat_put_ack","have":1.5})",
      R"({"t":"chat_put_ack","have":"3"})",
      R"({"t":"devices","browsers":{"id":"b"}})",
      R"({"t":"devices","browsers":[{"id":"b","online":"yes"}]})",
      R"({"t":"quick_settings","settings":{"notify":{"done":1}}})",
      R"({"t":"panel_send","isNew":"true"})",
      R"({"t":"ready"} trailing)",
  };
  for (const char* text : dropped) EXPECT_FALSE(DecodeServerMsg(text)) << text;
}

TEST(ServerMsgTest, ReadsEveryMember) {
  auto m = DecodeServerMsg(R"({
    "t":"x","userEmail":"a@b","latestVersion":"1.2","version":"1.3","id":"c1","tool":"desktop_click",
    "args":{"x": 1, "y":[2]},"browsers":[{"id":"b1","name":"Chrome","online":true,"self":true}],
    "computers":[{"id":"m1","name":"Mac","os":"darwin","online":false,"locked":true,"brand":"apple"}],
    "bootId":"boot","runId":"r1","ok":false,"token":"tk","mcpUrl":"https://m","memo":"note",
    "error":"busy","reqId":"q1","chatId":"ch","have":0,"engine":"codex","text":"hi","lang":"ko",
    "isNew":true,"model":"gpt","action":"update","rev":42,"settings":{"notify":{"done":false}},
    "unknown":{"deep":[1,2,3]}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->T, "x");
  EXPECT_EQ(m->UserEmail, "a@b");
  EXPECT_EQ(m->LatestVersion, "1.2");
  EXPECT_EQ(m->Version, "1.3");
  EXPECT_EQ(m->ID, "c1");
  EXPECT_EQ(m->Tool, "desktop_click");
  EXPECT_EQ(m->Args.text, R"({"x": 1, "y":[2]})");  // as it stood
  ASSERT_EQ(m->Browsers.size(), 1u);
  EXPECT_EQ(m->Browsers[0],
            (DeviceRow{.ID = "b1", .Name = "Chrome", .Online = true, .Self = true}));
  ASSERT_EQ(m->Computers.size(), 1u);
  EXPECT_EQ(m->Computers[0], (DeviceRow{.ID = "m1",
                                        .Name = "Mac",
                                        .OS = "darwin",
                                        .Online = false,
                                        .Locked = true,
                                        .Brand = "apple"}));
  EXPECT_EQ(m->BootID, "boot");
  EXPECT_EQ(m->RunID, "r1");
  EXPECT_EQ(m->OK, std::optional<bool>(false));
  EXPECT_EQ(m->Token, "tk");
  EXPECT_EQ(m->McpURL, "https://m");
  EXPECT_EQ(m->Memo, "note");
  EXPECT_EQ(m->Error, "busy");
  EXPECT_EQ(m->ReqID, "q1");
  EXPECT_EQ(m->ChatID, "ch");
  EXPECT_EQ(m->Have, std::optional<int64_t>(0));
  EXPECT_EQ(m->Engine, "codex");
  EXPECT_EQ(m->Text, "hi");
  EXPECT_EQ(m->Lang, "ko");
  EXPECT_TRUE(m->IsNew);
  EXPECT_EQ(m->Model, "gpt");
  EXPECT_EQ(m->Action, "update");
  EXPECT_EQ(m->Rev, 42);
  ASSERT_TRUE(m->Settings && m->Settings->Notify);
  EXPECT_EQ(m->Settings->Notify->Done, std::optional<bool>(false));
  EXPECT_EQ(m->Raw, "");  // not a relay kind
}

TEST(ServerMsgTest, AbsentIsNotFalseOrZero) {
  auto m = DecodeServerMsg(R"({"t":"chat_put_ack","reqId":"q"})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->OK.has_value());
  EXPECT_FALSE(m->Have.has_value());
  EXPECT_FALSE(m->Settings.has_value());
  EXPECT_TRUE(m->Args.text.empty());

  // null leaves a member as it was: absent.
  m = DecodeServerMsg(R"({"t":"chat_put_ack","ok":null,"have":null,"settings":null})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->OK.has_value());
  EXPECT_FALSE(m->Have.has_value());
  EXPECT_FALSE(m->Settings.has_value());

  m = DecodeServerMsg(R"({"t":"quick_settings","settings":{"notify":{}}})");
  ASSERT_TRUE(m && m->Settings && m->Settings->Notify);
  EXPECT_FALSE(m->Settings->Notify->Done.has_value());

  m = DecodeServerMsg(R"({"t":"chat_put_ack","have":-3,"ok":true})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Have, std::optional<int64_t>(-3));
  EXPECT_EQ(m->OK, std::optional<bool>(true));
}

TEST(ServerMsgTest, MemberNamesMatchWithoutRegardToCase) {
  auto m = DecodeServerMsg(R"({"T":"ready","USEREMAIL":"a@b","BootId":"b","chatid":"c"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->T, "ready");
  EXPECT_EQ(m->UserEmail, "a@b");
  EXPECT_EQ(m->BootID, "b");
  EXPECT_EQ(m->ChatID, "c");

  // Members that name the same field, in whatever case: the last one wins.
  m = DecodeServerMsg(R"({"t":"ready","userEmail":"exact","UserEmail":"folded"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->UserEmail, "folded");
}

TEST(ServerMsgTest, KeepsTheRawTextOnlyForRelayKinds) {
  struct Case {
    std::string text;
    bool keeps;
  };
  const Case cases[] = {
      {R"({"t":"quick","msg":{"a":1}})", true},
      {R"({"t":"quick_ready"})", true},
      {R"({"t":"space_state", "tabs":[1, 2]} )", true},
      {R"({"t":"space_"})", true},
      {R"({"T":"space_pin"})", true},
      {R"({"t":"ready","userEmail":"a@b"})", false},
      {R"({"t":"quick_settings","rev":1})", false},
      {R"({"t":"devices","browsers":[]})", false},
      {R"({"t":"spaces"})", false},
  };
  for (const Case& c : cases) {
    auto m = DecodeServerMsg(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->Raw, c.keeps ? c.text : "") << c.text;
  }
}

TEST(ServerMsgTest, ArgsKeepsAnyJSONValueAsItsText) {
  struct Case {
    const char* text;
    const char* args;
  };
  const Case cases[] = {
      {R"({"t":"desktop_call","args":{"text":"a\u003cb"}})", R"({"text":"a\u003cb"})"},
      {R"({"t":"desktop_call","args":[1,2]})", "[1,2]"},
      {R"({"t":"desktop_call","args":"s"})", R"("s")"},
      {R"({"t":"desktop_call","args":null})", "null"},
      {R"({"t":"desktop_call","args":12.50})", "12.50"},
  };
  for (const Case& c : cases) {
    auto m = DecodeServerMsg(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->Args.text, c.args) << c.text;
  }
}

}  // namespace
}  // namespace pelmora::link
