#include "internal/link/frames.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmora::link {
namespace {

std::string bigObject(size_t size) {
  // {"a":"xxxx...x"} of exactly `size` bytes.
  std::string out = R"({"a":")";
  out.append(size - out.size() - 2, 'x');
  out += R"("})";
  return out;
}

TEST(FramesTest, ExactBytesOfEveryFrameKind) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"hello with every member", HelloFrame("tok", "1.2.3", "darwin", "Mac <Kim>", "ab12"),
       R"({"machine":"ab12","name":"Mac \u003cKim\u003e","os":"darwin","t":"hello","token":"tok","version":"1.2.3"})"},
      {"hello without a device name", HelloFrame("tok", "1.2.3", "darwin", "", "ab12"),
       R"({"machine":"ab12","os":"darwin","t":"hello","token":"tok","version":"1.2.3"})"},
      {"hello without name and machine", HelloFrame("tok", "dev", "darwin", "", ""),
       R"({"os":"darwin","t":"hello","token":"tok","version":"dev"})"},
      {"ping", KindFrame("ping"), R"({"t":"ping"})"},
      {"unpair", KindFrame("unpair"), R"({"t":"unpair"})"},
      {"desktop_state", DesktopStateFrame(R"({"allowed":true,"perm":"granted"})"),
       R"({"state":{"allowed":true,"perm":"granted"},"t":"desktop_state"})"},
      {"panel_send_ack ok", PanelAckFrame("r1", true, ""),
       R"({"t":"panel_send_ack","reqId":"r1","ok":true})"},
      {"panel_send_ack refused", PanelAckFrame("r1", false, "busy"),
       R"({"t":"panel_send_ack","reqId":"r1","ok":false,"error":"busy"})"},
      {"notify_stat", NotifyStatFrame("sent", "done", "app"),
       R"({"t":"notify_stat","what":"sent","kind":"done","engine":"app"})"},
      {"engines_state without models",
       EnginesFrame({{"codex", "missing"}, {"claude", "ready"}}, {{"claude", {}}, {"codex", {}}}),
       R"({"engines":{"claude":"ready","codex":"missing"},"t":"engines_state"})"},
      {"engines_state with no engines", EnginesFrame({}, {}),
       R"({"engines":{},"t":"engines_state"})"},
      {"engines_state with models",
       EnginesFrame({{"claude", "ready"}, {"codex", "logged_out"}},
                    {{"codex", {}},
                     {"claude",
                      {{.ID = "opus", .Name = "Opus", .IsDefault = true},
                       {.ID = "sonnet", .Name = "Sonnet", .Picked = true}}}}),
       R"({"engines":{"claude":"ready","codex":"logged_out"},"models":{"claude":[{"id":"opus","name":"Opus","isDefault":true},{"id":"sonnet","name":"Sonnet","picked":true}]},"t":"engines_state"})"},
      {"run_token bare", RunTokenFrame("r1", {}, "", {}, std::nullopt, ""),
       R"({"t":"run_token","runId":"r1","active":[]})"},
      {"run_token whole",
       RunTokenFrame("r1", {"r0", "r1"}, "c1",
                     {{.ID = "f1", .Original = "a.png"},
                      {.ID = "f2", .Original = "b.png", .Web = "https://x/b"}},
                     RunTarget{.Kind = "chat", .ID = "c1"}, "claude"),
       R"({"t":"run_token","runId":"r1","active":["r0","r1"],"chat":"c1","files":[{"id":"f1","original":"a.png"},{"id":"f2","original":"b.png","web":"https://x/b"}],"target":{"kind":"chat","id":"c1"},"engine":"claude"})"},
      {"run_end without usage", RunEndFrame("r1", std::nullopt), R"({"t":"run_end","runId":"r1"})"},
      {"run_end with usage", RunEndFrame("r1", RunUsage{.In = 10, .CW = 0, .CR = 3, .Out = 7}),
       R"({"t":"run_end","runId":"r1","usage":{"in":10,"cw":0,"cr":3,"out":7}})"},
      {"chat_del", ChatDelFrame("c1"), R"({"chatId":"c1","t":"chat_del"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(FramesTest, MergeFramePutsKindAndIdInFrontOfThePayloadsMembers) {
  struct Case {
    const char* kind;
    std::optional<std::string_view> id;
    std::string payload;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"terminal_result", "x", R"({"ok":true})", R"({"t":"terminal_result","id":"x","ok":true})"},
      {"desktop_result", "c<1>", R"({"ok":false,"error":"busy","message":"m"})",
       R"({"t":"desktop_result","id":"c\u003c1\u003e","ok":false,"error":"busy","message":"m"})"},
      {"app_action_result", "a", "{}", R"({"t":"app_action_result","id":"a"})"},
      {"app_action_result", "a", "{ \n}", R"({"t":"app_action_result","id":"a"})"},
      {"chat_put", std::nullopt,
       R"({"reqId":"q","chatId":"c","from":0,"items":[],"running":false})",
       R"({"t":"chat_put","reqId":"q","chatId":"c","from":0,"items":[],"running":false})"},
      {"chat_put", std::nullopt, "{}", R"({"t":"chat_put"})"},
      {"desktop_result", "x", "null", ""},
      {"desktop_result", "x", "[1]", ""},
      {"desktop_result", "x", R"("text")", ""},
      {"desktop_result", "x", "{", ""},
      {"desktop_result", "x", "", ""},
  };
  for (const Case& c : cases) {
    auto got = MergeFrame(c.kind, c.id, c.payload);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.payload;
      EXPECT_EQ(got.error().Text(), std::string(c.kind) + " 는 JSON 객체여야 합니다");
    } else {
      ASSERT_TRUE(got) << c.payload;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(FramesTest, QuickFrameChecksSizeAndShape) {
  EXPECT_EQ(QuickFrame(R"({"t":"chat_sync","chatId":"c"})").value(),
            R"({"t":"quick","msg":{"t":"chat_sync","chatId":"c"}})");
  // White space around the object is not part of the frame.
  EXPECT_EQ(QuickFrame(" \t\r\n{}\n").value(), R"({"t":"quick","msg":{}})");

  for (std::string_view bad : {"[]", "", "  ", "null", "{", R"("{}")", "{} {}", "1"}) {
    auto got = QuickFrame(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), "quick 은 JSON 객체여야 합니다") << bad;
  }

  std::string atLimit = bigObject(kRelayLimit);
  ASSERT_EQ(atLimit.size(), 20970496u);
  auto sent = QuickFrame(atLimit);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->size(), atLimit.size() + std::string(R"({"t":"quick","msg":})").size());
  EXPECT_LE(sent->size(), kMessageLimit);

  auto tooBig = QuickFrame(bigObject(kRelayLimit + 1));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Text(), "quick 이 너무 큽니다");
}

TEST(FramesTest, QuickFrameWritesTheObjectInOurForm) {
  // The page's JSON goes out as we write JSON, not as the page wrote it.
  struct Case {
    const char* name;
    std::string msg;
    std::string want;
  };
  const Case cases[] = {
      {"blanks and line breaks between tokens",
       " {\n  \"t\" : \"chat_sync\" ,\r\n\t\"ids\": [ 1 ,\n 2 ] , \"o\" : { } }\n",
       R"({"t":"quick","msg":{"t":"chat_sync","ids":[1,2],"o":{}}})"},
      {"HTML characters", R"({"s":"<a&b>"})",
       R"({"t":"quick","msg":{"s":"\u003ca\u0026b\u003e"}})"},
      {"line and paragraph separators",
       "{\"s\":\"a\xe2\x80\xa8"
       "b\xe2\x80\xa9\"}",
       R"({"t":"quick","msg":{"s":"a\u2028b\u2029"}})"},
      {"an escape that needs none", R"({"s":"\u0041\/"})", R"({"t":"quick","msg":{"s":"A/"}})"},
      {"escapes that stay", R"({"s":"\"\\\n\u0001"})",
       R"({"t":"quick","msg":{"s":"\"\\\n\u0001"}})"},
      {"invalid UTF-8 in a value and a name", "{\"s\":\"x\xff\xc0y\",\"\xfe\":1}",
       "{\"t\":\"quick\",\"msg\":{\"s\":\"x\xef\xbf\xbd\xef\xbf\xbdy\",\"\xef\xbf\xbd\":1}}"},
      {"an escaped lone surrogate", R"({"s":"\ud800"})",
       "{\"t\":\"quick\",\"msg\":{\"s\":\"\xef\xbf\xbd\"}}"},
      {"numbers", R"({"a":1.50,"b":1E2,"c":-0.0,"d":18446744073709551615})",
       R"({"t":"quick","msg":{"a":1.5,"b":100,"c":-0,"d":18446744073709551615}})"},
  };
  for (const Case& c : cases) {
    auto got = QuickFrame(c.msg);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(FramesTest, QuickFrameNeverCarriesInvalidUTF8) {
  auto got = QuickFrame("{\"a\":\"x\xff\"}");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\"t\":\"quick\",\"msg\":{\"a\":\"x\xef\xbf\xbd\"}}");
}

TEST(FramesTest, CheckSpaceAcceptsOnlyTheSevenSendableKinds) {
  for (std::string_view kind : {"space_watch", "space_tabs", "space_close", "space_front",
                                "space_snap", "space_shot", "space_pin"}) {
    EXPECT_TRUE(CheckSpace(R"({"t":")" + std::string(kind) + R"(","on":true})")) << kind;
  }
  // Member names match without regard to case, as everywhere in the app's reading.
  EXPECT_TRUE(CheckSpace(R"({"T":"space_pin"})"));

  struct Case {
    std::string msg;
    const char* want;
  };
  const Case cases[] = {
      {R"({"t":"space_state"})", "보낼 수 없는 space 메시지입니다"},
      {R"({"on":true})", "보낼 수 없는 space 메시지입니다"},
      {R"({"t":5})", "보낼 수 없는 space 메시지입니다"},
      {R"({"t":null})", "보낼 수 없는 space 메시지입니다"},
      {R"({"t":"quick"})", "보낼 수 없는 space 메시지입니다"},
      {R"([{"t":"space_pin"}])", "space 는 JSON 객체여야 합니다"},
      {"not json", "space 는 JSON 객체여야 합니다"},
      {"", "space 는 JSON 객체여야 합니다"},
      {bigObject(kRelayLimit + 1), "space 가 너무 큽니다"},
  };
  for (const Case& c : cases) {
    auto st = CheckSpace(c.msg);
    ASSERT_FALSE(st) << c.msg.substr(0, 40);
    EXPECT_EQ(st.error().Text(), c.want) << c.msg.substr(0, 40);
  }
}

}  // namespace
}  // namespace pelmora::link
