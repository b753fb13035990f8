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

// The arguments of a tool step, read from the engine's JSON however it escaped the token's
// characters, are written anew with each run hidden before a summary cuts them.
TEST(HideTokenInJSONTest, HidesTheTokenInEveryStringHoweverItIsWritten) {
  struct Case {
    std::string name;
    std::string json;                 // "$" as in expandToken
    std::optional<std::string> want;  // none: nothing to hide
    std::string token = std::string(kServiceToken);
  };
  const std::vector<Case> cases = {
      {"no token", R"({"type":"x","text":"hello"})", std::nullopt},
      {"in a text", R"({"text":"key $ here","n":7})",
       R"({"text":"key \u003ctoken\u003e here","n":7})"},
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
      {"an escape's letter before the rest of the token: the rest is a run", R"({"t":"\$"})",
       R"({"t":"\r\u003ctoken\u003e"})"},
      {"a piece of it", R"({"t":"see $>4<16?"})", R"({"t":"see \u003ctoken\u003e?"})"},
      {"a piece with its letters escaped", R"({"t":"\u0072t-\u0051m9\u0076Y"})",
       R"({"t":"\u003ctoken\u003e"})"},
      {"innocent words", R"({"t":"art-deco rt- $<7"})", std::nullopt},
      {"an escape but no token", R"({"t":"\u001b[0m"})", std::nullopt},
      {"no token to hide", R"({"t":"$"})", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json = c.token == kServiceToken ? expandToken(c.json) : c.json;
    std::optional<std::string> got;
    ASSERT_TRUE(base::json::Visit(json, [&](const base::json::Value& v) -> base::Status {
      got = hideTokenInJSON(v, tokenRuns(c.token));
      return {};
    }));
    EXPECT_EQ(got, c.want);
  }
}

// Every run of eight or more of the token's characters, wherever it stands, is one "<token>";
// text with no such run goes on byte for byte.
TEST(HideTokenTest, RunsOfTheToken) {
  struct Case {
    std::string name;
    std::string text;  // "$" as in expandToken
    std::string want;
    std::string token = std::string(kServiceToken);
  };
  // A token one of whose pieces stands in it twice, so two runs can overlap in a text.
  const std::string twice = "ABCDEFGHIJ-wxyzEFGHklmnop";
  const std::vector<Case> cases = {
      {"innocent words", "art-deco, rt- and Qm9", "art-deco, rt- and Qm9"},
      {"seven of its characters", "x $<7 y $>19", "x $<7 y $>19"},
      {"the whole token", "key $ here", "key <token> here"},
      {"twice in a row", "$$", "<token><token>"},
      {"its first eight", "$<8", "<token>"},
      {"its last eight, where a tail's cut leaves them", "$>18\nx", "<token>\nx"},
      {"a tail cut inside it, then the whole", "$>13 401 $", "<token> 401 <token>"},
      {"eight from its middle", "($>5<13)", "(<token>)"},
      {"two pieces apart", "a $<12 b $>12", "a <token> b <token>"},
      {"between Korean", "토큰$>3<15입니다", "토큰<token>입니다"},
      {"overlapping pieces are one", "<ABCDEFGHklmnop>", "<<token>>", twice},
      {"pieces that only touch are two", "ABCDEFGHEFGHklmnop", "<token><token>", twice},
      {"a piece split by a colour code", "$<12\x1b[0m$>12.", "<token>."},
      {"a piece split by a window title", "$<10\x1b]0;x\x07$>10", "<token>"},
      {"a colour code around it stays", "\x1b[31m$<9\x1b[0m", "\x1b[31m<token>\x1b[0m"},
      {"a short token only whole", "a tok b toktok to", "a <token> b <token><token> to", "tok"},
      {"no token", "$", "$", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto expand = [&](const std::string& s) {
      return c.token == kServiceToken ? expandToken(s) : s;
    };
    std::string text = expand(c.text);
    EXPECT_EQ(hideToken(text, c.token), expand(c.want));
  }
}

// Streamed pieces: what goes out adds up to the text with every run of the token hidden,
// however the pieces cut it; an end that may still grow into a run waits for the next piece.
TEST(TokenHoldTest, HidesRunsAcrossPieces) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // "$" as in expandToken; "#" a tool step, "~" a tool's end
    std::vector<std::string> want;    // the texts handed on, in order; "#" and "~" as above
  };
  std::vector<std::string> pairs = {"k:"};
  for (size_t at = 0; at < kServiceToken.size(); at += 2) {
    pairs.push_back("$>" + std::to_string(at) + "<" + std::to_string(at + 2));
  }
  pairs.push_back("!");
  const std::vector<Case> cases = {
      {"whole", {"key $ here"}, {"key <token> here"}},
      {"cut in two", {"key ", "$<5", "$>5", " here"}, {"key ", "<token> here"}},
      {"a start that grows", {"x$<1", "$>1<11"}, {"x", "<token>"}},
      {"an end that is no run", {"t", "o", "pics"}, {"to", "pics"}},
      {"r, then not the rest", {"r", "rr"}, {"rr", "r"}},
      {"innocent words", {"art-", "deco"}, {"a", "rt-deco"}},
      {"seven of its characters left at the end", {"end: $<7"}, {"end: ", "$<7"}},
      {"the output ends inside the token", {"x $<20"}, {"x ", "<token>"}},
      {"a piece of its middle grows into a run", {"x $>5<9", "$>9<14 b"}, {"x ", "<token> b"}},
      {"pieces of two characters", pairs, {"k:", "<token>!"}},
      {"a short start before a tool step",
       {"see: $<3", "#", "$>3"},
       {"see: ", "$<3", "#", "<token>"}},
      {"its first twelve, a tool step, the rest",
       {"a $<12", "#", "$>12 b"},
       {"a ", "<token>", "#", "<token> b"}},
      {"a tool's end does not end the reply", {"a $<5", "~", "$>5 b"}, {"a ", "~", "<token> b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tokenHold hold(kServiceToken);
    std::vector<std::string> got;
    auto take = [&](const Event& ev) {
      got.push_back(ev.Type == "text_delta" ? ev.Text : ev.Type == "tool_end" ? "~" : "#");
    };
    for (const std::string& p : c.pieces) {
      if (p == "#") {
        hold.pass(Event{.Type = "tool_start", .Name = "x"}, take);
      } else if (p == "~") {
        hold.pass(Event{.Type = "tool_end", .OK = true}, take);
      } else {
        hold.pass(Event{.Type = "text_delta", .Text = expandToken(p)}, take);
      }
    }
    if (auto rest = hold.rest()) take(*rest);
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back(expandToken(w));
    EXPECT_EQ(got, want);
  }

  // Pieces across which the token is cut twice: each whole token goes out hidden.
  tokenHold hold(kServiceToken);
  std::string shown;
  for (std::string_view p : {"x$<1", "$>1<11", "$>11$y"}) {
    hold.pass({.Type = "text_delta", .Text = expandToken(p)},
              [&](const Event& ev) { shown += ev.Text; });
  }
  if (auto rest = hold.rest()) shown += rest->Text;
  EXPECT_EQ(shown, "x<token><token>y");

  // The names and phrases of tool steps too.
  std::vector<Event> passed;
  auto keep = [&](Event&& ev) { passed.push_back(std::move(ev)); };
  hold.pass(
      {.Type = "tool_start", .Name = expandToken("$>2<11"), .Summary = expandToken("입력: $>10")},
      keep);
  EXPECT_THAT(passed, ElementsAre(Event{
                          .Type = "tool_start", .Name = "<token>", .Summary = "입력: <token>"}));

  // Without a token nothing is held back.
  passed.clear();
  tokenHold none("");
  none.pass({.Type = "text_delta", .Text = "r"}, keep);
  EXPECT_THAT(passed, ElementsAre(Event{.Type = "text_delta", .Text = "r"}));
}

}  // namespace
}  // namespace pelmora::agent
