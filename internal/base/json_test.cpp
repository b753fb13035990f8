#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelmora::base::json {
namespace {

struct Row {
  std::string id;
  std::string name;
  bool online = false;
  bool operator==(const Row&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(F("id", &Row::id), F("name", &Row::name),
                                                      F("online", &Row::online, kOmitEmpty));
};

struct Msg {
  std::string t;
  std::string user_email;
  int64_t rev = 0;
  uint16_t port = 0;
  int8_t level = 0;
  double scale = 0;
  bool ok = false;
  std::vector<Row> rows;
  std::vector<std::string> tags;
  std::map<std::string, int> counts;
  std::optional<bool> done;
  std::optional<std::vector<int>> list;
  Raw args;
  Bytes data;
  bool operator==(const Msg&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      F("t", &Msg::t), F("userEmail", &Msg::user_email, kOmitEmpty), F("rev", &Msg::rev),
      F("port", &Msg::port, kOmitEmpty), F("level", &Msg::level, kOmitEmpty),
      F("scale", &Msg::scale, kOmitEmpty), F("ok", &Msg::ok, kOmitEmpty), F("rows", &Msg::rows),
      F("tags", &Msg::tags, kEmptyAsList), F("counts", &Msg::counts), F("done", &Msg::done),
      F("list", &Msg::list, kEmptyAsList), F("args", &Msg::args, kOmitEmpty),
      F("data", &Msg::data, kOmitEmpty));
};

TEST(JsonEncode, WritesMembersInDeclarationOrder) {
  Msg m;
  m.t = "hello";
  m.user_email = "a@b.c";
  m.rev = -3;
  m.port = 8080;
  m.level = -1;
  m.scale = 1.5;
  m.ok = true;
  m.rows = {{"d1", "Mac <1>", true}, {"d2", "", false}};
  m.tags = {"x"};
  m.counts = {{"b", 2}, {"a", 1}, {"B", 3}, {"é", 4}};
  m.done = false;
  m.list = std::vector<int>{1, 2};
  m.args.text = R"({"k": [1, 2.50]})";
  m.data.data = std::string("\x00\x01\xff", 3);
  EXPECT_EQ(Encode(m),
            R"({"t":"hello","userEmail":"a@b.c","rev":-3,"port":8080,"level":-1,"scale":1.5,)"
            R"("ok":true,"rows":[{"id":"d1","name":"Mac \u003c1\u003e","online":true},)"
            R"({"id":"d2","name":""}],"tags":["x"],"counts":{"B":3,"a":1,"b":2,"é":4},)"
            R"("done":false,"list":[1,2],"args":{"k": [1, 2.50]},"data":"AAH/"})");
}

TEST(JsonEncode, EmptyMembersAreLeftOutOrNull) {
  EXPECT_EQ(Encode(Msg{}), R"({"t":"","rev":0,"rows":null,"tags":[],"counts":null,)"
                           R"("done":null,"list":null})");
  Msg m;
  m.list.emplace();  // present but empty: the flag makes it []
  m.done = false;    // a present optional is written even when false
  EXPECT_EQ(Encode(m), R"({"t":"","rev":0,"rows":null,"tags":[],"counts":null,)"
                       R"("done":false,"list":[]})");
}

TEST(JsonEncode, TopLevelValuesAndOptions) {
  EXPECT_EQ(Encode(std::vector<int>{}), "null");
  EXPECT_EQ(Encode(std::map<std::string, std::string>{{"z", "</"}, {"a", "&"}}),
            R"({"a":"\u0026","z":"\u003c/"})");
  EXPECT_EQ(Encode(std::map<std::string, std::string>{{"z", "</"}}, kRecorderOptions),
            R"({"z":"<\/"})");
  EXPECT_EQ(Encode(std::string("x")), R"("x")");
  EXPECT_EQ(Encode(std::optional<int>{}), "null");
  EXPECT_EQ(Encode(Raw{}), "null");
  EXPECT_EQ(Encode(Bytes{"ab"}), R"("YWI=")");
}

TEST(JsonDecode, RoundTripsEveryMemberType) {
  Msg m;
  m.t = "quick\n\"<&>\" 한글 😀 \u2028";
  m.user_email = "me@example.com";
  m.rev = INT64_MIN;
  m.port = 65535;
  m.level = -128;
  m.scale = 0.1 + 0.2;
  m.ok = true;
  m.rows = {{"a", "b", true}};
  m.tags = {"", "x"};
  m.counts = {{"k", -5}};
  m.done = true;
  m.list = std::vector<int>{3};
  m.args.text = R"({"a":[true,null]})";
  m.data.data = std::string("\0\x10\x80\xff", 4);
  auto back = Decode<Msg>(Encode(m));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, m);
}

TEST(JsonDecode, NumbersReadBackAsTheSameDouble) {
  for (double d : {0.1, 1e21, 1e-7, 100.0, -0.5, 5e-324, 1.7976931348623157e308, 123.456}) {
    auto back = Decode<double>(Encode(d));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, d);
  }
}

// The text of `in` read and written anew, or the reading's error.
std::string Rewritten(std::string_view in) {
  auto doc = Document::Parse(in);
  if (!doc) return "error: " + doc.error().Text();
  std::string out;
  Writer w(out);
  doc->Root().WriteTo(w);
  return out;
}

TEST(JsonNumbers, IntegersBeyond64BitsReadAsDoubles) {
  // The writer writes doubles from 2^63 up to 1e21 in plain decimal, so every such double comes
  // back as an integer literal that fits no 64-bit integer; it must read, as the double.
  const struct {
    std::string in;
    std::string written;
  } cases[] = {
      {"1e20", "100000000000000000000"},
      {"-1e19", "-10000000000000000000"},
      {R"({"d":3.5e20})", R"({"d":350000000000000000000})"},
      {"18446744073709551616", "18446744073709551616"},    // 2^64, just beyond uint64
      {"-9223372036854775809", "-9223372036854775808"},    // nearest double to one below int64
      {"123456789012345678901", "123456789012345683968"},  // the double's exact digits
      {R"([ 99999999999999999999999 ,"99999999999999999999999",-1e20,{"a":[1e19]}])",
       R"([1e+23,"99999999999999999999999",-100000000000000000000,{"a":[10000000000000000000]}])"},
      {"{\"s\":\"\\ud800\",\"x\":\"\xff\",\"n\":200000000000000000000}",
       "{\"s\":\"\uFFFD\",\"x\":\"\uFFFD\",\"n\":200000000000000000000}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string once = Rewritten(c.in);
    EXPECT_EQ(once, c.written);
    EXPECT_EQ(Rewritten(once), once);
  }
  // -0 is written as -0 and read back as the integer 0.
  EXPECT_EQ(Rewritten("-0.0"), "-0");
  EXPECT_EQ(Rewritten("-0"), "0");

  EXPECT_EQ(Decode<double>("100000000000000000000"), 1e20);
  EXPECT_EQ(Decode<float>("-10000000000000000000"), -1e19f);
  auto m = Decode<Msg>(R"({"t":"x","scale":350000000000000000000})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->scale, 3.5e20);
  // Only the number literal is read anew: an integer of more digits than a double holds
  // still counts as beyond its range.
  EXPECT_TRUE(Is(Decode<double>("1" + std::string(400, '0')).error(), kSyntaxError));

  // A member carried through as raw text keeps its digits as they stood.
  auto raw = Decode<Msg>(R"({"args":[ 123456789012345678901 ,-99999999999999999999],"t":"r"})");
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(raw->args.text, "[ 123456789012345678901 ,-99999999999999999999]");
  auto members = Decode<std::map<std::string, Raw>>(R"({"big":100000000000000000001,"z":1})");
  ASSERT_TRUE(members) << members.error().Text();
  EXPECT_EQ(members->at("big").text, "100000000000000000001");
}

struct Names {
  std::string id;
  std::string big_id;
  std::string user_email;
  static constexpr auto kJsonFields = std::make_tuple(F("id", &Names::id), F("ID", &Names::big_id),
                                                      F("userEmail", &Names::user_email));
};

TEST(JsonDecode, NamesMatchWithoutCaseAndExactWins) {
  auto n = Decode<Names>(R"({"ID":"big","id":"small","USEREMAIL":"e"})");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(n->id, "small");
  EXPECT_EQ(n->big_id, "big");
  EXPECT_EQ(n->user_email, "e");

  // A name that matches no field exactly goes to the first field it folds to.
  n = Decode<Names>(R"({"Id":"folded"})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->id, "folded");
  EXPECT_EQ(n->big_id, "");

  // Only ASCII letters fold: the Kelvin sign is not a K.
  n = Decode<Names>("{\"userEmai\u212a\":\"x\"}");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->user_email, "");
}

TEST(JsonDecode, IgnoresUnknownMembersAndTakesTheLastDuplicate) {
  auto m = Decode<Msg>(R"({"zzz":{"deep":[1,{"t":"no"}]},"t":"a","other":"x","t":"b",)"
                       R"("rows":[{"id":"1"},{"id":"2"}],"rows":[{"id":"3"}]})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->t, "b");
  ASSERT_EQ(m->rows.size(), 1u);
  EXPECT_EQ(m->rows[0].id, "3");
}

TEST(JsonDecode, NullLeavesEveryMemberAsItWas) {
  Msg m;
  m.t = "keep";
  m.rev = 7;
  m.ok = true;
  m.rows = {{"r", "", false}};
  m.counts = {{"c", 1}};
  m.done = true;
  m.list = std::vector<int>{1};
  m.data.data = "d";
  Msg before = m;
  Status s = DecodeInto(R"({"t":null,"rev":null,"ok":null,"rows":null,"counts":null,)"
                        R"("done":null,"list":null,"data":null,"scale":null})",
                        m);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(m, before);

  // Raw takes the member's text, null included, so present-null and absent differ.
  ASSERT_TRUE(DecodeInto(R"({"args":null})", m));
  EXPECT_EQ(m.args.text, "null");
  // A null document changes nothing.
  ASSERT_TRUE(DecodeInto(" null ", m));
}

struct Outer {
  Row row;
  static constexpr auto kJsonFields = std::make_tuple(F("row", &Outer::row));
};

TEST(JsonDecode, ListsAreReplacedMapsKeepTheirKeysRecordsMerge) {
  Msg m;
  m.tags = {"old1", "old2"};
  m.counts = {{"old", 1}, {"same", 1}};
  m.rows = {{"x", "y", true}};
  ASSERT_TRUE(DecodeInto(R"({"tags":["new"],"counts":{"same":2,"new":3,"z":null}})", m));
  EXPECT_EQ(m.tags, std::vector<std::string>{"new"});
  EXPECT_EQ(m.counts, (std::map<std::string, int>{{"old", 1}, {"same", 2}, {"new", 3}, {"z", 0}}));
  EXPECT_EQ(m.rows.size(), 1u);

  Outer o;
  o.row = {"id", "name", true};
  ASSERT_TRUE(DecodeInto(R"({"row":{"name":"new"}})", o));
  EXPECT_EQ(o.row, (Row{"id", "new", true}));
}

TEST(JsonDecode, RejectsWrongTypesNamingTheMember) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"t":5})", "json: t: expected a string, got a number"},
      {R"({"t":{}})", "json: t: expected a string, got an object"},
      {R"({"rev":"5"})", "json: rev: expected an integer, got a string"},
      {R"({"rev":1.5})", "json: rev: expected an integer without fraction or exponent, got 1.5"},
      {R"({"rev":1e2})", "json: rev: expected an integer without fraction or exponent, got 100"},
      {R"({"rev":1.0})", "json: rev: expected an integer without fraction or exponent, got 1"},
      {R"({"rev":9223372036854775808})",
       "json: rev: expected an integer from -9223372036854775808 to 9223372036854775807, "
       "got 9223372036854775808"},
      {R"({"rev":100000000000000000000})",
       "json: rev: expected an integer from -9223372036854775808 to 9223372036854775807, "
       "got 100000000000000000000"},
      {R"({"port":1e20})",
       "json: port: expected an integer from 0 to 65535, got 100000000000000000000"},
      {R"({"port":70000})", "json: port: expected an integer from 0 to 65535, got 70000"},
      {R"({"port":-1})", "json: port: expected an integer from 0 to 65535, got -1"},
      {R"({"level":128})", "json: level: expected an integer from -128 to 127, got 128"},
      {R"({"scale":"1"})", "json: scale: expected a number, got a string"},
      {R"({"ok":"true"})", "json: ok: expected a boolean, got a string"},
      {R"({"ok":1})", "json: ok: expected a boolean, got a number"},
      {R"({"rows":{}})", "json: rows: expected an array, got an object"},
      {R"({"rows":[{"id":"a"},{"online":1}]})",
       "json: rows[1].online: expected a boolean, got a number"},
      {R"({"rows":["x"]})", "json: rows[0]: expected an object, got a string"},
      {R"({"counts":{"a":"x"}})", "json: counts.a: expected an integer, got a string"},
      {R"({"counts":[]})", "json: counts: expected an object, got an array"},
      {R"({"done":0})", "json: done: expected a boolean, got a number"},
      {R"({"list":[1,true]})", "json: list[1]: expected an integer, got a boolean"},
      {R"({"data":5})", "json: data: expected a string of Base64, got a number"},
      {R"({"data":"Zg"})",
       "json: data: expected standard Base64 text (illegal base64 data at input byte 0)"},
      {R"([1])", "json: expected an object, got an array"},
      {R"("x")", "json: expected an object, got a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = Decode<Msg>(c.in);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), c.want);
    EXPECT_TRUE(Is(m.error(), kTypeError));
  }
}

TEST(JsonDecode, GoesOnAfterAWrongTypeAndReportsTheFirst) {
  Msg m;
  Status s = DecodeInto(R"({"t":5,"rev":7,"ok":"x","tags":["a"]})", m);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "json: t: expected a string, got a number");
  EXPECT_EQ(m.rev, 7);
  EXPECT_EQ(m.tags, std::vector<std::string>{"a"});
}

TEST(JsonDecode, RejectsTextThatIsNotOneJSONValue) {
  for (const char* in : {"", "  ", "{", "{\"t\":}", "{} x", "nul", "{\"t\":\"a\tb\"}", "[1,]",
                         "{\"n\":1e400}", "{\"n\":-1e400}"}) {
    SCOPED_TRACE(in);
    auto m = Decode<Msg>(in);
    ASSERT_FALSE(m);
    EXPECT_TRUE(Is(m.error(), kSyntaxError)) << m.error().Text();
  }
}

TEST(JsonDecode, ReadsInvalidUTF8AndLoneSurrogatesAsReplacementCharacters) {
  const struct {
    std::string in;  // the JSON text of a string
    std::string want;
  } cases[] = {
      {"\"a\xff"
       "b\"",
       "a\uFFFDb"},
      {"\"\xe2\x82x\"", "\uFFFD\uFFFDx"},
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"\"\xc0\xaf\"", "\uFFFD\uFFFD"},
      {"\"\xf0\x9f\x98\"", "\uFFFD\uFFFD\uFFFD"},
      {"\"한\xff글\"", "한\uFFFD글"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800")", "\uFFFD"},
      {R"("\udc00\u0041")", "\uFFFDA"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD😀"},
      {R"("\ud83dx")", "\uFFFDx"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto s = Decode<std::string>(c.in);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(*s, c.want);
  }
  // Member names are repaired too, before matching.
  auto m = Decode<Msg>("{\"t\":\"ok\",\"\xff\":1}");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->t, "ok");
}

TEST(JsonRaw, CarriesTheInputTextThrough) {
  const std::string in = R"({"t":"q", "args" : { "x" : [1, 2.50, "\u003c", 1e2] } ,"data":"",)"
                         R"("rows":[{"id":"r"}]})";
  auto m = Decode<Msg>(in);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->args.text, R"({ "x" : [1, 2.50, "\u003c", 1e2] })");
  EXPECT_EQ(Encode(m->args), R"({ "x" : [1, 2.50, "\u003c", 1e2] })");

  EXPECT_EQ(Decode<Raw>(" \n[1, 2]\t")->text, "[1, 2]");
  EXPECT_EQ(Decode<std::vector<Raw>>(R"([ "a\"]" , {"b":[]}, -0.0 ,true])").value(),
            (std::vector<Raw>{{R"("a\"]")"}, {R"({"b":[]})"}, {"-0.0"}, {"true"}}));
  // Backslashes before a quote: an even run ends the string, an odd run escapes the quote.
  EXPECT_EQ(Decode<std::vector<Raw>>(R"(["x\\", "y\\\"z" ,{"k":"}\\"},[[]]])").value(),
            (std::vector<Raw>{{R"("x\\")"}, {R"("y\\\"z")"}, {R"({"k":"}\\"})"}, {"[[]]"}}));
}

TEST(JsonRaw, KeepsUnknownMembersOfAReadModifyWrite) {
  auto members = Decode<std::map<std::string, Raw>>(
      R"({"zoom": 1.10, "theme":"dark", "head":{"a" : "<"}, "models":null})");
  ASSERT_TRUE(members) << members.error().Text();
  (*members)["theme"] = Raw{Encode(std::string("light"))};
  EXPECT_EQ(Encode(*members), R"({"head":{"a" : "<"},"models":null,"theme":"light","zoom":1.10})");
}

// A record that lists itself, as an accessibility tree does.
struct Node {
  std::string role;
  std::vector<Node> children;
  Raw count;
  static constexpr auto kJsonFields =
      std::make_tuple(F("role", &Node::role), F("children", &Node::children, kOmitEmpty),
                      F("children_count", &Node::count, kOmitEmpty));
};

TEST(JsonRaw, WorksInsideNestedAndRecursiveRecords) {
  auto n = Decode<Node>(
      R"({"role":"win","children":[{"role":"a","children_count": 12 },{"role":"b"}]})");
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_EQ(n->children.size(), 2u);
  EXPECT_EQ(n->children[0].count.text, "12");
  EXPECT_TRUE(n->children[1].count.empty());
  EXPECT_EQ(Encode(*n),
            R"({"role":"win","children":[{"role":"a","children_count":12},{"role":"b"}]})");
}

struct Peek {
  std::string t;
  std::string chat_id;
  static constexpr auto kJsonFields =
      std::make_tuple(F("t", &Peek::t), F("chatId", &Peek::chat_id));
};

TEST(JsonValue, LooksAtAMessageBeforeItsTypeIsKnown) {
  auto doc = Document::Parse(R"({"t":"quick","msg":{"T":"chat_send","chatId":"c1"},"n":5,)"
                             R"("neg":-1,"f":1.0,"big":18446744073709551615,"arr":[1,"x"]})");
  ASSERT_TRUE(doc) << doc.error().Text();
  Value root = doc->Root();
  EXPECT_TRUE(root.IsObject());
  EXPECT_EQ(root.Size(), 7u);
  EXPECT_EQ(root.Member("t")->StringOrEmpty(), "quick");
  EXPECT_EQ(root.Member("msg")->Member("t")->String(), "chat_send");
  EXPECT_FALSE(root.Member("missing"));
  EXPECT_FALSE(root.Member("t")->Member("x"));
  EXPECT_EQ(root.Member("n")->StringOrEmpty(), "");

  EXPECT_EQ(root.Member("n")->Int(), 5);
  EXPECT_EQ(root.Member("n")->Uint(), 5u);
  EXPECT_EQ(root.Member("n")->Number(), 5.0);
  EXPECT_EQ(root.Member("neg")->Int(), -1);
  EXPECT_FALSE(root.Member("neg")->Uint());
  EXPECT_FALSE(root.Member("f")->Int());
  EXPECT_EQ(root.Member("f")->Number(), 1.0);
  EXPECT_FALSE(root.Member("big")->Int());
  EXPECT_EQ(root.Member("big")->Uint(), UINT64_MAX);
  EXPECT_EQ(root.Member("arr")->type(), Type::kArray);

  std::vector<std::string> names;
  root.ForEachMember([&](std::string_view name, const Value&) { names.emplace_back(name); });
  EXPECT_EQ(names, (std::vector<std::string>{"t", "msg", "n", "neg", "f", "big", "arr"}));
  std::vector<std::string> texts;
  root.Member("arr")->ForEachElement([&](size_t, const Value& v) { texts.push_back(v.Text()); });
  EXPECT_EQ(texts, (std::vector<std::string>{"1", R"("x")"}));

  // The root keeps its input text; members reached this way are written anew.
  EXPECT_TRUE(root.HasSourceText());
  EXPECT_EQ(root.Member("msg")->Text(), R"({"T":"chat_send","chatId":"c1"})");

  Peek peek;
  ASSERT_TRUE(DecodeValue(*root.Member("msg"), peek));
  EXPECT_EQ(peek.t, "chat_send");
  EXPECT_EQ(peek.chat_id, "c1");

  auto bad = Document::Parse("{\"t\":");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kSyntaxError));
}

TEST(JsonVisit, HandsTheParsedRootToTheReader) {
  std::string seen;
  Status st = Visit(R"( {"type":"x","n":[1,2]} )", [&](const Value& root) -> Status {
    seen = root.Member("type")->StringOrEmpty();
    EXPECT_EQ(root.Member("n")->Size(), 2u);
    return {};
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(seen, "x");

  // The reader's answer comes back; text that is not JSON never reaches it.
  Status refused = Visit("[]", [](const Value&) -> Status { return Fail("not an object"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "not an object");
  bool called = false;
  Status bad = Visit("{\"type\":", [&](const Value&) -> Status {
    called = true;
    return {};
  });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kSyntaxError));
  EXPECT_FALSE(called);

  // A reader that parses again from inside gets its own parser; the outer values stay valid.
  std::string inner;
  st = Visit(R"({"outer":"kept","body":"{\"t\":\"in\"}"})", [&](const Value& root) -> Status {
    Status s = Visit(root.Member("body")->StringOrEmpty(), [&](const Value& r) -> Status {
      inner = r.Member("t")->StringOrEmpty();
      return {};
    });
    EXPECT_EQ(root.Member("outer")->StringOrEmpty(), "kept");
    return s;
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(inner, "in");
}

// A member holding JSON inside a string, read with a nested decode while the outer one is
// still reading: the nested parse must not disturb the outer document.
struct Embedded {
  Msg inner;
};

}  // namespace

template <>
struct Codec<Embedded> {
  static void Write(Writer& w, const Embedded& v) { w.String(Encode(v.inner)); }
  static Status Read(const Value& v, Embedded& out) {
    auto s = v.String();
    if (!s) return Fail("expected a string holding JSON");
    return DecodeInto(*s, out.inner);
  }
};

namespace {

struct Envelope {
  std::string before;
  Embedded body;
  std::string after;
  static constexpr auto kJsonFields = std::make_tuple(
      F("before", &Envelope::before), F("body", &Envelope::body), F("after", &Envelope::after));
};

TEST(JsonCodec, CustomTypesReadAndWriteThemselves) {
  Envelope e;
  e.before = "b";
  e.body.inner.t = "inside";
  e.after = std::string(3000, 'a');  // long enough to sit in the outer parser's buffers
  std::string text = Encode(e);
  EXPECT_TRUE(text.starts_with(R"({"before":"b","body":"{\"t\":\"inside\",)")) << text;
  auto back = Decode<Envelope>(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->body.inner.t, "inside");
  EXPECT_EQ(back->after, e.after);

  auto bad = Decode<Envelope>(R"({"body":5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "json: body: expected a string holding JSON");
}

TEST(JsonDecode, LargeDocumentsAndManyThreads) {
  // A message of several MiB with one big member: more than a thread's parser keeps.
  std::string big(5 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  Msg m;
  m.t = big;
  m.rev = 1;
  std::string text = Encode(m);
  auto back = Decode<Msg>(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->t, big);
  EXPECT_EQ(Decode<Msg>(R"({"t":"small"})")->t, "small");  // the thread's parser still works

  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([k, &failures] {
      for (int i = 0; i < 200; ++i) {
        Msg mm;
        mm.t = "thread " + std::to_string(k);
        mm.rev = i;
        mm.rows.resize(i % 7);
        auto r = Decode<Msg>(Encode(mm));
        if (!r || *r != mm) ++failures[k];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace pelmora::base::json
