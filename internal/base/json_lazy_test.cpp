#include "internal/base/json_lazy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"

namespace pelmora::base::json {
namespace {

// Every value of a text as this test writes it: strings decoded (as they are, unescaped),
// integers, literals, and any other number by its source text in <>.
std::string Dump(Lazy& v) {
  std::string out;
  if (v.IsObject()) {
    out += '{';
    v.ForEachMember([&](std::string_view name, Lazy& m) {
      if (out.size() > 1) out += ',';
      out.append(name).append(":").append(Dump(m));
    });
    return out + '}';
  }
  if (v.IsArray()) {
    out += '[';
    v.ForEachElement([&](Lazy& e) {
      if (out.size() > 1) out += ',';
      out += Dump(e);
    });
    return out + ']';
  }
  if (v.IsString()) return "\"" + std::string(v.String().value_or("<broken>")) + "\"";
  if (v.IsNull()) return "null";
  if (auto b = v.Bool()) return *b ? "true" : "false";
  if (auto i = v.Int()) return std::to_string(*i);
  return "<" + std::string(v.Source().value_or("?")) + ">";
}

// The same from the parsed document, which checks the whole text.
std::string Dump(const Value& v) {
  std::string out;
  if (v.IsObject()) {
    out += '{';
    v.ForEachMember([&](std::string_view name, const Value& m) {
      if (out.size() > 1) out += ',';
      out.append(name).append(":").append(Dump(m));
    });
    return out + '}';
  }
  if (v.IsArray()) {
    out += '[';
    v.ForEachElement([&](size_t, const Value& e) {
      if (out.size() > 1) out += ',';
      out += Dump(e);
    });
    return out + ']';
  }
  if (v.IsString()) return "\"" + std::string(v.StringOrEmpty()) + "\"";
  if (v.IsNull()) return "null";
  if (auto b = v.Bool()) return *b ? "true" : "false";
  if (auto i = v.Int()) return std::to_string(*i);
  return "<" + v.Text() + ">";
}

// The text read by a reader walking all of it; "error: ..." when the visit fails.
std::string ReadAll(LazyReader& reader, std::string_view text) {
  std::string got;
  Status st = reader.Visit(text, [&](Lazy& root) -> Status {
    got = Dump(root);
    return {};
  });
  return st ? got : "error: " + st.error().Text();
}

TEST(JsonLazy, ReadsWhatTheParsedDocumentReads) {
  const struct {
    std::string name;
    std::string text;
    std::string want;
    // The parsed document writes numbers that are no int64 anew, where the lazy reader gives
    // their text.
    std::string parsedWant = want;
  } cases[] = {
      {"members in text order", R"( {"b":1,"a":[true,false,null],"c":{"d":"x"}} )",
       R"({b:1,a:[true,false,null],c:{d:"x"}})"},
      {"repeated names stay", R"({"a":1,"a":2})", "{a:1,a:2}"},
      {"escapes", R"({"t":"a\"b\\c\/\n\u003c\u00e9"})", "{t:\"a\"b\\c/\n<\u00e9\"}"},
      {"escaped names", R"({"\u0074ype":"x"})", "{type:\"x\"}"},
      {"a surrogate pair", R"(["\ud83d\ude00"])", "[\"😀\"]"},
      {"lone surrogates as U+FFFD", R"(["\ud800","\udc00\u0041","\ud83d\ud83d\ude00","\\ud800"])",
       "[\"\uFFFD\",\"\uFFFDA\",\"\uFFFD😀\",\"\\ud800\"]"},
      {"a lone surrogate in a name", R"({"a\ud800":1,"b":2})", "{a\uFFFD:1,b:2}"},
      {"invalid UTF-8 as U+FFFD, one per byte",
       "[\"a\xff"
       "b\",\"\xe2\x82x\"]",
       "[\"a\uFFFDb\",\"\uFFFD\uFFFDx\"]"},
      {"invalid UTF-8 in a name", "{\"\xff\":1}", "{\uFFFD:1}"},
      {"numbers that are no int64 keep their text",
       R"([1.5,1e2,-0,9223372036854775807,9223372036854775808,123456789012345678901])",
       "[<1.5>,<1e2>,0,9223372036854775807,<9223372036854775808>,<123456789012345678901>]",
       "[<1.5>,<100>,0,9223372036854775807,<9223372036854775808>,<123456789012345683968>]"},
      {"empty containers", R"({"a":{},"b":[]})", "{a:{},b:[]}"},
      {"a string at the root", R"("x")", "\"x\""},
      {"an integer at the root", "42\n", "42"},
      {"a literal at the root, white space after it", "true \r\n", "true"},
  };
  LazyReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAll(reader, c.text), c.want);
    std::string parsed;
    Status st = json::Visit(c.text, [&](const Value& root) -> Status {
      parsed = Dump(root);
      return {};
    });
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(parsed, c.parsedWant);
  }
}

TEST(JsonLazy, WhatIsPassedByIsNotDecoded) {
  // Only `x` is read: faults inside what is passed by go unnoticed, faults in what is read
  // fail the visit, and the brackets and quotes around everything are checked.
  auto readX = [](std::string_view text) -> std::string {
    LazyReader reader;
    std::string x = "absent";
    Status st = reader.Visit(text, [&](Lazy& root) -> Status {
      root.ForEachMember([&](std::string_view name, Lazy& v) {
        if (name == "x") x = std::string(v.String().value_or("not a string"));
      });
      return {};
    });
    return st ? x : "error: " + st.error().Text();
  };
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"skip":"\q","x":"ok"})", "ok"},
      {R"({"skip":[1,,tru,1e400],"x":"ok"})", "ok"},
      {R"({"skip":{"deep":[[["\ud800"]]]},"x":"ok"})", "ok"},
      {R"({"x":"\q"})", "error: json: invalid JSON (Problem while parsing a string)"},
      {R"({"x":1})", "not a string"},
      {R"({"x":"ok","skip":"open)",
       "error: json: invalid JSON (A string is opened, but never closed.)"},
      {R"({"x":"ok",})",
       "error: json: invalid JSON (The JSON document has an improper structure: missing or "
       "superfluous commas, braces, missing keys, etc.)"},
      {R"({"x":"ok"} {"x":"again"})",
       "error: json: invalid JSON (The JSON document has an improper structure: missing or "
       "superfluous commas, braces, missing keys, etc.)"},
      {R"({"x":"ok"} x)",
       "error: json: invalid JSON (JSON document ended early in the middle of an object or "
       "array.)"},
      {R"({"x":"ok")",
       "error: json: invalid JSON (JSON document ended early in the middle of an object or "
       "array.)"},
      {" \n", "error: json: invalid JSON (Empty: no JSON found)"},
  };
  for (const auto& c : cases) EXPECT_EQ(readX(c.text), c.want) << c.text;
}

TEST(JsonLazy, NestingIsWalkedAsDeepAsADocumentTakesIt) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  LazyReader reader;
  EXPECT_EQ(ReadAll(reader, nested(1024)), nested(1024));
  EXPECT_EQ(
      ReadAll(reader, nested(1025)),
      "error: json: invalid JSON (The JSON document was too deep (too many nested objects and "
      "arrays))");
  // Passed by, it is not walked.
  std::string x;
  Status st =
      reader.Visit(R"({"skip":)" + nested(2000) + R"(,"x":"ok"})", [&](Lazy& root) -> Status {
        root.ForEachMember([&](std::string_view name, Lazy& v) {
          if (name == "x") x = v.String().value_or("");
        });
        return {};
      });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(x, "ok");
}

TEST(JsonLazy, StringsAreDecodedWhenAndWhereAsked) {
  LazyReader reader;
  std::vector<std::string> got;
  Status st = reader.Visit(
      R"({"a":"x\ty","b":"","c":"\ud800!","d":"\q","e":5})", [&](Lazy& root) -> Status {
        std::vector<std::pair<std::string, LazyString>> kept;
        root.ForEachMember([&](std::string_view name, Lazy& v) {
          std::optional<LazyString> s = v.Undecoded();
          if (s) kept.emplace_back(name, *s);
          if (name == "e") {
            EXPECT_FALSE(s) << "a number is no string";
          }
        });
        // Decoded after the walk, onto what the string already holds.
        for (const auto& [name, s] : kept) {
          std::string out = name + "=";
          const bool ok = s.AppendTo(out);
          got.push_back(out + (ok ? "" : " (broken)") + (s.empty() ? " (empty)" : ""));
        }
        return {};
      });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(got, (std::vector<std::string>{"a=x\ty", "b= (empty)", "c=\uFFFD!", "d= (broken)"}));
}

TEST(JsonLazy, SourceIsTheExactText) {
  LazyReader reader;
  std::vector<std::string> got;
  Status st = reader.Visit(
      R"({"o": { "k" : [1, 2] } ,"a":[ "x" ],"s":"\u0041" , "n":1.50})", [&](Lazy& root) -> Status {
        root.ForEachMember(
            [&](std::string_view, Lazy& v) { got.emplace_back(v.Source().value_or("none")); });
        return {};
      });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(got,
            (std::vector<std::string>{R"({ "k" : [1, 2] })", R"([ "x" ])", R"("\u0041")", "1.50"}));
}

TEST(JsonLazy, PaddedTextIsReadInPlaceAndOnlyUpToItsEnd) {
  // The bytes behind the text are readable but no part of it; whatever they hold is ignored.
  LazyReader reader;
  auto visit = [&](std::string_view text, std::string_view behind) {
    std::string buf(text);
    buf += behind;
    buf.append(kPadding, '"');
    std::string got;
    Status st =
        reader.VisitPadded(std::string_view(buf.data(), text.size()), [&](Lazy& root) -> Status {
          got = Dump(root);
          return {};
        });
    return st ? got : "error: " + st.error().Text();
  };
  EXPECT_EQ(visit(R"( {"a":"x"} )", "\n"), R"({a:"x"})");
  EXPECT_EQ(visit("{\"a\":\"x\"}\n", R"({"a":"y"})"), R"({a:"x"})");
  EXPECT_TRUE(visit(R"({"a":)", R"("y"})").starts_with("error: json: invalid JSON"));
  // Brackets out of balance in what is passed by are seen, or not, whatever follows the text.
  EXPECT_EQ(visit(R"({"e":],"a":"x"})", "}"), visit(R"({"e":],"a":"x"})", " "));
  // Text that needs repairing is read as Visit reads it.
  EXPECT_EQ(visit("{\"a\":\"\xff\"}", "}"), "{a:\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(visit(R"({"a":"\ud800"})", "}"), "{a:\"\xEF\xBF\xBD\"}");
}

TEST(JsonLazy, OneReaderReadsTextsOfAnySizeInTurn) {
  // Its buffers grow with the largest text and serve the smaller ones after it, or are given
  // back after a text too large to keep; a failed text leaves nothing behind for the next.
  const std::string big(3 << 20, 'x');
  LazyReader keeps;
  LazyReader givesBack(1 << 20);
  for (int round = 0; round < 4; ++round) {
    LazyReader& reader = round < 2 ? keeps : givesBack;
    EXPECT_EQ(ReadAll(reader, R"({"a":"small"})"), R"({a:"small"})");
    std::string seen;
    Status st = reader.Visit(R"({"big":")" + big + R"(","after":true})", [&](Lazy& root) -> Status {
      root.ForEachMember([&](std::string_view name, Lazy& v) {
        if (name == "big") {
          std::string s;
          if (auto u = v.Undecoded()) (void)u->AppendTo(s);
          seen += std::to_string(s.size());
        } else {
          seen += v.Bool().value_or(false) ? "+true" : "+?";
        }
      });
      return {};
    });
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(seen, std::to_string(big.size()) + "+true");
    EXPECT_TRUE(ReadAll(reader, R"({"a":"\q"})").starts_with("error:"));
    EXPECT_EQ(ReadAll(reader, R"(["after"])"), R"(["after"])");
  }
}

TEST(JsonLazy, TheReadersAnswerComesBack) {
  LazyReader reader;
  Status refused = reader.Visit("[]", [](Lazy&) -> Status { return Fail("not an object"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "not an object");
  bool called = false;
  Status bad = reader.Visit("", [&](Lazy&) -> Status {
    called = true;
    return {};
  });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kSyntaxError));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace pelmora::base::json
