#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora::base::text {
namespace {

TEST(TextDecode, ReadsCharactersAsGoDoes) {
  const struct {
    std::string in;
    char32_t rune;
    size_t size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"한", 0xD55C, 3},
      {"😀", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xff", kReplacementChar, 1},
      {"\x80", kReplacementChar, 1},
      {"\xc0\xaf", kReplacementChar, 1},          // overlong
      {"\xe0\x80\xaf", kReplacementChar, 1},      // overlong
      {"\xed\xa0\x80", kReplacementChar, 1},      // surrogate
      {"\xf4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xe2\x82", kReplacementChar, 1},          // truncated
      {"\xef\xbf\xbd", kReplacementChar, 3},      // a real U+FFFD
      {"", kReplacementChar, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
  std::string out;
  for (char32_t r : {U'a', U'\u00e9', U'\ud55c', U'\U0001F600', char32_t(0xD800)})
    AppendRune(out, r);
  EXPECT_EQ(out, "a\u00e9\ud55c\U0001F600\uFFFD");
}

TEST(TextCount, CountsCharactersAndUTF16Units) {
  const struct {
    std::string in;
    size_t runes;
    size_t units;
  } cases[] = {
      {"", 0, 0},     {"abc", 3, 3},  {"한글", 2, 2},     {"😀", 1, 2},
      {"a😀한", 3, 4}, {"\xff", 1, 1}, {"\xe2\x82", 2, 2}, {"😀\xf0\x9f", 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CountRunes(c.in), c.runes);
    EXPECT_EQ(CountUTF16(c.in), c.units);
  }
  EXPECT_TRUE(IsValidUTF8("한글 😀"));
  EXPECT_FALSE(IsValidUTF8("a\xff"));
}

TEST(TextCut, CutsAtByteLimitsBackToACharacterStart) {
  const struct {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"a한b", 0, ""},
      {"a한b", 1, "a"},
      {"a한b", 2, "a"},
      {"a한b", 3, "a"},
      {"a한b", 4, "a한"},
      {"a한b", 5, "a한b"},
      {"a한b", 99, "a한b"},
      {"😀😀", 7, "😀"},
      {"😀😀", 8, "😀😀"},
      {"\x80\x80\x80\x80"
       "b",
       2, "\x80\x80"},  // stray bytes are not a character to keep
      {"a\xe2\x82"
       "b",
       2, "a\xe2"},  // nor is a truncated sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " " + std::to_string(c.limit));
    EXPECT_EQ(CutBytes(c.in, c.limit), c.want);
  }
}

TEST(TextCut, CutsAtCharacterAndUnitLimits) {
  EXPECT_EQ(CutRunes("a한😀b", 3), "a한😀");
  EXPECT_EQ(CutRunes("a한😀b", 0), "");
  EXPECT_EQ(CutRunes("a한", 10), "a한");
  EXPECT_EQ(CutRunes("\xff\xfe"
                     "ab",
                     3),
            "\xff\xfe"
            "a");

  EXPECT_EQ(CutUTF16("a😀b", 1), "a");
  EXPECT_EQ(CutUTF16("a😀b", 2), "a");  // the emoji needs two units
  EXPECT_EQ(CutUTF16("a😀b", 3), "a😀");
  EXPECT_EQ(CutUTF16("한글", 1), "한");
  EXPECT_EQ(CutUTF16("\xff"
                     "a",
                     1),
            "\xff");

  std::string ascii(50001, 'a');
  EXPECT_EQ(CutUTF16(ascii, 50000).size(), 50000u);
  std::string emoji;
  for (int i = 0; i < 25001; ++i) emoji += "😀";
  EXPECT_EQ(CountRunes(CutUTF16(emoji, 50000)), 25000u);
  std::string exact(50000, 'a');
  EXPECT_EQ(CutUTF16(exact, 50000), exact);
}

TEST(TextCut, TailsStartAtACharacter) {
  EXPECT_EQ(TailBytes("가나", 4), "나");  // the last 4 bytes begin inside 가
  EXPECT_EQ(TailBytes("가나", 3), "나");
  EXPECT_EQ(TailBytes("가나", 2), "");
  EXPECT_EQ(TailBytes("abc", 10), "abc");
  EXPECT_EQ(DropLeadingContinuation("\x80\xbf"
                                    "a\x80"),
            "a\x80");
}

TEST(TextRepair, ReplacesOrRemovesInvalidBytes) {
  const struct {
    std::string in;
    std::string per_byte;
    std::string per_run;
    std::string removed;
  } cases[] = {
      {"abc", "abc", "abc", "abc"},
      {"한글", "한글", "한글", "한글"},
      {"a\xff"
       "b",
       "a\uFFFDb", "a?b", "ab"},
      {"a\xff\xfe"
       "b",
       "a\uFFFD\uFFFDb", "a?b", "ab"},
      {"\xe2\x82", "\uFFFD\uFFFD", "?", ""},
      {"\xed\xa0\x80x", "\uFFFD\uFFFD\uFFFDx", "?x", "x"},
      {"\xff한\xff", "\uFFFD한\uFFFD", "?한?", "한"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ReplaceInvalid(c.in), c.per_byte);
    EXPECT_EQ(ToValidUTF8(c.in, "?"), c.per_run);
    EXPECT_EQ(RemoveInvalid(c.in), c.removed);
  }
}

TEST(TextSpace, KnowsUnicodeWhiteSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << std::hex << uint32_t(r);
  }
  for (char32_t r : {U'a', U'\0', U'\u200b', U'\u180e', U'\ufeff', U'\u00ad', kReplacementChar}) {
    EXPECT_FALSE(IsSpace(r)) << std::hex << uint32_t(r);
  }
}

TEST(TextSpace, TrimsWithEachSet) {
  const struct {
    std::string in;
    std::string go_trim;
    std::string chat_trim;
  } cases[] = {
      {"", "", ""},
      {"  x  ", "x", "x"},
      {"\u3000hi\t\n", "hi", "hi"},
      {"\u00a0hi\u00a0", "hi", "\u00a0hi\u00a0"},
      {"\v\fx\u0085", "x", "\v\fx\u0085"},
      {" \t\r\n\u3000", "", ""},
      {"\u2028a b\u2029", "a b", "\u2028a b\u2029"},
      {"\xff x \xff", "\xff x \xff", "\xff x \xff"},
      {" \xe3\x80", "\xe3\x80", "\xe3\x80"},  // a truncated U+3000 is not space
      {"한 ", "한", "한"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.go_trim);
    EXPECT_EQ(TrimChatSpace(c.in), c.chat_trim);
  }
}

TEST(TextSpace, SplitsAndCollapsesRuns) {
  EXPECT_EQ(Fields("  Studio   Desk  Mac "),
            (std::vector<std::string_view>{"Studio", "Desk", "Mac"}));
  EXPECT_TRUE(Fields(" \t\u3000").empty());
  EXPECT_EQ(CollapseSpace("  Studio   Desk  Mac "), "Studio Desk Mac");
  EXPECT_EQ(CollapseSpace("a\u2003b\n\nc\u00a0"), "a b c");
  EXPECT_EQ(CollapseSpace("한\t글"), "한 글");
  EXPECT_EQ(CollapseSpace(""), "");
}

TEST(TextCase, ChangesOnlyASCIILetters) {
  EXPECT_EQ(ToLowerASCII("ÀBC-xyz"), "Àbc-xyz");
  EXPECT_EQ(ToUpperASCII("àbc-XYZ"), "àBC-XYZ");
  EXPECT_TRUE(EqualFoldASCII("userEmail", "USEREMAIL"));
  EXPECT_FALSE(EqualFoldASCII("userEmail", "userEmai"));
  EXPECT_FALSE(EqualFoldASCII("k", "\u212a"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));  // 0x5B and 0x7B differ by 32 but are not letters
}

}  // namespace
}  // namespace pelmora::base::text
