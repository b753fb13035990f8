#include "internal/agent/token_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelmora::agent {
namespace {

using ::testing::ElementsAre;

// A token of the form the service hands out.
constexpr std::string_view kServiceToken = "rt-Qm9vYmFyQmF6UXV4MTIzNDU";

// "$" stands for the token, "$<n" for its first n bytes, "$>n" for the rest after them and
// "$>a<b" for the bytes from a to b.
std::string expandToken(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$') {
      out += s[i];
      continue;
    }
    size_t from = 0, to = kServiceToken.size();
    auto number = [&](size_t& n) {
      size_t used = 0;
      n = std::stoul(std::string(s.substr(i + 2)), &used);
      i += 1 + used;
    };
    if (i + 1 < s.size() && s[i + 1] == '>') number(from);
    if (i + 1 < s.size() && s[i + 1] == '<') number(to);
    out += kServiceToken.substr(from, to - from);
  }
  return out;
}

TEST(HideTokenInLineTest, HidesTheTokenInEveryStringHoweverItIsWritten) {
  struct Case {
    std::string name;
    std::string line;                 // "$" as in expandToken
    std::optional<std::string> want;  // none: the line goes on unchanged
    std::string token = std::string(kServiceToken);
  };
  const std::vector<Case> cases = {
      {"no token",
       R"({"type":"x","text":"hello"})"
       "\n",
       std::nullopt},
      {"in a text",
       R"({"text":"key $ here","n":7})"
       "\n",
       R"({"text":"key \u003ctoken\u003e here","n":7})"
       "\n"},
      {"twice, deep in a list, and in a name",
       R"({"a":[{"$":"$$"}],"u":{"input_tokens":-3,"x":1.5,"ok":true,"z":null}})",
       R"({"a":[{"\u003ctoken\u003e":"\u003ctoken\u003e\u003ctoken\u003e"}],)"
       R"("u":{"input_tokens":-3,"x":1.5,"ok":true,"z":null}})"},
      {"a letter written as an escape", R"({"t":"\u0072t-Qm9vYmFyQmF6UXV4MTIzNDU!"})",
       R"({"t":"\u003ctoken\u003e!"})"},
      {"a slash written as an escape", R"({"t":"[ab\/cdefghij]"})",
       R"({"t":"[\u003ctoken\u003e]"})", "ab/cdefghij"},
      {"a token that is only ever escaped", R"({"t":"x\"quoted\"y"})",
       R"({"t":"x\u003ctoken\u003ey"})", "\"quoted\""},
      {"an escape's letter before the token's rest is not the token", R"({"t":"\$"})",
       std::nullopt},
      {"a line that is not JSON", "oops $ oops\n", "oops <token> oops\n"},
      {"an escape but no token", R"({"t":"\u001b[0m"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = c.token == kServiceToken ? expandToken(c.line) : c.line;
    EXPECT_EQ(hideTokenInLine(line, c.token), c.want);
  }
  EXPECT_EQ(hideTokenInLine(expandToken(R"({"t":"$"})"), ""), std::nullopt);
}

TEST(HideTokenInTailTest, HidesWhatACutLeftOfTheToken) {
  const std::string tok(kServiceToken);
  EXPECT_EQ(hideTokenInTail("a " + tok + " b " + tok, tok), "a <token> b <token>");
  // A tail cut inside the token begins with its last bytes.
  EXPECT_EQ(hideTokenInTail(tok.substr(13) + " 401 " + tok, tok), "<token> 401 <token>");
  EXPECT_EQ(hideTokenInTail(tok.substr(tok.size() - 8) + "\nx", tok), "<token>\nx");
  // Fewer than eight of them are taken for what they are.
  EXPECT_EQ(hideTokenInTail(tok.substr(tok.size() - 7) + " x", tok),
            tok.substr(tok.size() - 7) + " x");
  EXPECT_EQ(hideTokenInTail("plain", tok), "plain");
  EXPECT_EQ(hideTokenInTail(tok, ""), tok);
}

// Streamed pieces: what goes out adds up to the text with the token hidden, however the token
// was cut; a start of it that the rest does not follow goes out as it was.
TEST(TokenHoldTest, HidesATokenSplitAcrossPieces) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // "$" as in expandToken; "#" is a tool step
    std::vector<std::string> want;    // the texts handed on, in order; "#" the tool step
  };
  const std::vector<Case> cases = {
      {"whole", {"key $ here"}, {"key <token> here"}},
      {"cut in two", {"key ", "$<5", "$>5", " here"}, {"key ", "<token>", " here"}},
      {"a start that grows", {"x$<1", "$>1<11"}, {"x", "$<11"}},
      {"a start that is not the token", {"t", "o", "pics"}, {"t", "o", "pics"}},
      {"r, then not the rest", {"r", "rr"}, {"rr", "r"}},
      {"a start left at the end", {"end: $<6"}, {"end: ", "$<6"}},
      {"a start before a tool step", {"see: $<3", "#", "$>3"}, {"see: ", "$<3", "#", "$>3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tokenHold hold(kServiceToken);
    std::vector<std::string> got;
    auto take = [&](const std::vector<Event>& evs) {
      for (const Event& ev : evs) got.push_back(ev.Type == "text_delta" ? ev.Text : "#");
    };
    for (const std::string& p : c.pieces) {
      take(hold.pass(p == "#" ? Event{.Type = "tool_start", .Name = "x"}
                              : Event{.Type = "text_delta", .Text = expandToken(p)}));
    }
    if (auto rest = hold.rest()) take({*rest});
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back(expandToken(w));
    EXPECT_EQ(got, want);
  }

  // Pieces across which the token is cut twice: each whole token goes out hidden.
  tokenHold hold(kServiceToken);
  std::string shown;
  for (std::string_view p : {"x$<1", "$>1<11", "$>11$y"}) {
    for (const Event& ev : hold.pass({.Type = "text_delta", .Text = expandToken(p)}))
      shown += ev.Text;
  }
  EXPECT_EQ(hold.rest(), std::nullopt);
  EXPECT_EQ(shown, "x<token><token>y");

  // Without a token nothing is held back.
  tokenHold none("");
  EXPECT_THAT(none.pass({.Type = "text_delta", .Text = "r"}),
              ElementsAre(Event{.Type = "text_delta", .Text = "r"}));
}

}  // namespace
}  // namespace pelmora::agent
