#include "internal/base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "internal/base/text.h"

namespace pelmora::base::json {
namespace {

std::string Quote(std::string_view s, WriterOptions options = {}) {
  std::string out;
  AppendString(out, s, options);
  return out;
}

struct EscapeCase {
  std::string in;
  std::string want;
};

TEST(WriterStrings, EscapesEveryCharacterAsTheAppWritesIt) {
  const EscapeCase cases[] = {
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"/", R"("/")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"x\u2027y\u202a", "\"x\u2027y\u202a\""},  // E2-led neighbours stay as they are
      {"한글 😀 é", "\"한글 😀 é\""},
      {"\xff", R"("\ufffd")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate is invalid
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xff<\u2028\n한", "\"\\ufffd\\u003c\\u2028\\n한\""},  // slow path keeps the escapes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
    EXPECT_EQ(StringLength(c.in), c.want.size());
  }
}

// A plain character-by-character escaper to hold the fast writer against.
std::string ReferenceQuote(std::string_view s, WriterOptions o) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    auto decoded = text::DecodeRune(s, i);
    char buf[8];
    if (decoded.size == 1 && decoded.rune == text::kReplacementChar) {
      out += "\\ufffd";
    } else if (decoded.rune == 0x2028 || decoded.rune == 0x2029) {
      out += decoded.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c < 0x20 || (o.escape_html && (c == '<' || c == '>' || c == '&'))) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (o.escape_slash && c == '/') {
      out += "\\/";
    } else {
      out.append(s.substr(i, decoded.size));
    }
    i += decoded.size;
  }
  return out + "\"";
}

TEST(WriterStrings, MatchesACharacterByCharacterEscaper) {
  // Pieces placed at every offset relative to the writer's 8-byte steps.
  const std::string pieces[] = {"a",      "bcdefgh", "\"",       "\\",   "\n",  "\x01",   "<",
                                ">",      "&",       "/",        "한",   "😀",   "\u2028", "\u2029",
                                "\u2026", "\xe2",    "\xe2\x80", "\xff", "\x7f"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    size_t count = rng() % 12;
    for (size_t k = 0; k < count; ++k) s += pieces[rng() % std::size(pieces)];
    for (WriterOptions o : {WriterOptions{}, kRecorderOptions, WriterOptions{false, false},
                            WriterOptions{true, true}}) {
      SCOPED_TRACE(s);
      ASSERT_EQ(Quote(s, o), ReferenceQuote(s, o));
      ASSERT_EQ(StringLength(s, o), Quote(s, o).size());
    }
  }
}

TEST(WriterStrings, RecorderOptionsEscapeSlashAndNotHTML) {
  EXPECT_EQ(Quote("</a> & b/c", kRecorderOptions), R"("<\/a> & b\/c")");
  EXPECT_EQ(Quote("\u2028\xff/", kRecorderOptions), R"("\u2028\ufffd\/")");
  EXPECT_EQ(Quote("<&>", WriterOptions{.escape_html = false}), R"("<&>")");
}

TEST(WriterNumbers, DoublesAreShortestInGoForm) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-10, "-1.25e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendDouble(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(WriterNumbers, FloatsAreShortestForTheirOwnWidth) {
  const struct {
    float in;
    const char* want;
  } cases[] = {
      {0.1f, "0.1"},    {1.5f, "1.5"},   {16777216.0f, "16777216"},
      {1e21f, "1e+21"}, {1e-7f, "1e-7"}, {3.4028235e38f, "3.4028235e+38"},
      {-0.0f, "-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendFloat32(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Writer, PutsCommasAndColonsAtEveryLevel) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(std::numeric_limits<int64_t>::min());
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.BeginObject();
  w.Key("b");
  w.Null();
  w.Key("c");
  w.Bool(true);
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Double(0.5);
  w.EndArray();
  w.Key("<k>");
  w.BeginObject();
  w.EndObject();
  w.Key("raw");
  w.Raw(R"({"x": 1})");
  w.Key("none");
  w.Raw("");
  w.Key("bytes");
  w.Bytes(std::string("\x00\xff\xfe", 3));
  w.Key("s");
  w.String("v");
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[-9223372036854775808,18446744073709551615,{"b":null,"c":true},[],0.5],)"
                 R"("\u003ck\u003e":{},"raw":{"x": 1},"none":null,"bytes":"AP/+","s":"v"})");
}

TEST(Writer, AppendsToWhatTheStringHolds) {
  std::string out = "data: ";
  Writer w(out);
  w.BeginArray();
  w.String("a");
  w.String("b");
  w.EndArray();
  EXPECT_EQ(out, R"(data: ["a","b"])");
}

}  // namespace
}  // namespace pelmora::base::json
