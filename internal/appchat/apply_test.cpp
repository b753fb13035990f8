#include "internal/appchat/apply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora::appchat {
namespace {

using Event = agent::Event;

Event delta(std::string text) { return Event{.Type = "text_delta", .Text = std::move(text)}; }
Event toolStart(std::string name, std::string summary = "") {
  return Event{.Type = "tool_start", .Name = std::move(name), .Summary = std::move(summary)};
}
Event toolEnd(std::optional<bool> ok) { return Event{.Type = "tool_end", .Name = "x", .OK = ok}; }

Item reply(std::string text) { return Item{.Kind = "assistant", .Text = std::move(text)}; }
Item tool(std::string name, std::optional<bool> ok = std::nullopt, std::string summary = "") {
  return Item{.Kind = "tool", .Name = std::move(name), .Summary = std::move(summary), .OK = ok};
}

struct Case {
  const char* name;
  std::vector<Item> before;
  std::vector<Event> events;
  std::vector<Item> after;
};

TEST(ApplyTest, FoldsEachEventTypeIntoTheItems) {
  const Item prompt{.Kind = "user", .Text = "q"};
  const Case cases[] = {
      {"deltas in a row make one reply", {}, {delta("Hel"), delta("lo")}, {reply("Hello")}},
      {"a tool step between deltas splits the reply",
       {},
       {delta("Hel"), toolStart("desktop_click", "누름"), delta("lo")},
       {reply("Hel"), tool("desktop_click", std::nullopt, "누름"), reply("lo")}},
      {"a delta after a prompt starts a reply", {prompt}, {delta("a")}, {prompt, reply("a")}},
      {"a delta after an error starts a reply",
       {Item{.Kind = "error", .Code = "x"}},
       {delta("a")},
       {Item{.Kind = "error", .Code = "x"}, reply("a")}},
      {"an empty delta still starts a reply", {prompt}, {delta("")}, {prompt, reply("")}},
      {"the newest open step ends first",
       {},
       {toolStart("a"), toolStart("b"), toolEnd(false)},
       {tool("a"), tool("b", false)}},
      {"then the older one",
       {},
       {toolStart("a"), toolStart("b"), toolEnd(false), toolEnd(true)},
       {tool("a", true), tool("b", false)}},
      {"an end without ok sets false", {tool("a")}, {toolEnd(std::nullopt)}, {tool("a", false)}},
      {"an end skips finished steps and other items",
       {tool("a"), tool("b", true), reply("r")},
       {toolEnd(true)},
       {tool("a", true), tool("b", true), reply("r")}},
      {"an end with no open step changes nothing",
       {tool("a", true), prompt},
       {toolEnd(false)},
       {tool("a", true), prompt}},
      {"an end never appends", {}, {toolEnd(true)}, {}},
      {"an error is appended with its code and detail",
       {reply("r")},
       {Event{.Type = "error", .Code = "cli_failed", .Detail = "exit 1"}},
       {reply("r"), Item{.Kind = "error", .Code = "cli_failed", .Detail = "exit 1"}}},
      {"steered appends the prompt without images",
       {reply("r")},
       {Event{.Type = "steered", .Text = "again"}},
       {reply("r"), Item{.Kind = "user", .Text = "again"}}},
      {"done changes nothing",
       {reply("r")},
       {Event{.Type = "done", .Text = "x", .Finished = true, .Usage = agent::Usage{.In = 1}}},
       {reply("r")}},
      {"unknown types change nothing", {reply("r")}, {Event{.Type = "session"}}, {reply("r")}},
      {"a delta after done still goes on the reply",
       {reply("a")},
       {Event{.Type = "done"}, delta("b")},
       {reply("ab")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Item> items = c.before;
    for (const Event& ev : c.events) Apply(items, ev);
    EXPECT_EQ(items, c.after);
  }
}

// A text delta works in place: neither the list nor the reply is copied, so folding into a long
// chat with a long reply costs only the delta.
TEST(ApplyTest, ATextDeltaChangesTheReplyInPlace) {
  std::vector<Item> items(20000, Item{.Kind = "user", .Text = "q"});
  items.push_back(reply(std::string(1000, 'a')));
  items.back().Text.reserve(4096);
  const Item* list = items.data();
  const char* text = items.back().Text.data();
  Apply(items, delta("b"));
  EXPECT_EQ(items.data(), list);
  EXPECT_EQ(items.back().Text.data(), text);
  EXPECT_EQ(items.back().Text.size(), 1001u);
}

}  // namespace
}  // namespace pelmora::appchat
