#include "internal/testkit/devservice/spaces.h"

#include <algorithm>
#include <chrono>

#include "internal/base/json.h"
#include "internal/testkit/devservice/quick.h"

namespace pelmora::testkit::devservice_detail {

namespace json = base::json;

namespace {

// A picture of one pixel, as every card's preview.
constexpr std::string_view kPixel =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDw"
    "AChwGA60e6kgAAAABJRU5ErkJggg==";

template <class F>
std::string message(std::string_view kind, const std::string& id, F&& body) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("t");
  w.String(kind);
  w.Key("id");
  w.String(id);
  body(w);
  w.EndObject();
  return out;
}

}  // namespace

std::vector<SpaceBook::Window>& SpaceBook::windowsOf(const std::string& id,
                                                     const std::string& kind) {
  auto it = windows_.find(id);
  if (it != windows_.end()) return it->second;
  std::vector<Window> start;
  if (kind == "browser") {
    start.push_back(Window{
        .id = "window-1",
        .title = "Pelmora",
        .tabs = {
            {.id = "tab-1", .title = "Pelmora", .url = "https://pelmora.test/", .pinned = true},
            {.id = "tab-2", .title = "Inbox", .url = "https://mail.example/"}}});
  } else {
    start.push_back(Window{.id = "window-1", .title = "Finder"});
  }
  return windows_.emplace(id, std::move(start)).first->second;
}

// {"t":"space_tabs","id","windows":[{"id","title","tabs":[{"id","title","url","pinned"}]}]}
std::string SpaceBook::tabs(const std::string& id) {
  return message("space_tabs", id, [&](json::Writer& w) {
    w.Key("windows");
    w.BeginArray();
    for (const Window& win : windows_[id]) {
      w.BeginObject();
      w.Key("id");
      w.String(win.id);
      w.Key("title");
      w.String(win.title);
      w.Key("tabs");
      w.BeginArray();
      for (const Tab& t : win.tabs) {
        w.BeginObject();
        w.Key("id");
        w.String(t.id);
        w.Key("title");
        w.String(t.title);
        w.Key("url");
        w.String(t.url);
        w.Key("pinned");
        w.Bool(t.pinned);
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
  });
}

std::string SpaceBook::Handle(std::string_view text,
                              const std::map<std::string, std::string>& cards) {
  auto doc = json::Document::Parse(text);
  if (!doc || !doc->Root().IsObject()) return {};
  const json::Value m = doc->Root();
  const std::string kind = TextOf(m, "t");
  const std::string id = TextOf(m, "id");
  auto card = cards.find(id);
  if (card == cards.end()) {
    if (kind == "space_watch" || !kind.starts_with("space_")) return {};
    return message(kind, id, [](json::Writer& w) {
      w.Key("error");
      w.String("not_found");
    });
  }
  std::vector<Window>& wins = windowsOf(id, card->second);
  const std::string window = TextOf(m, "windowId");
  if (kind == "space_tabs" || kind == "space_front") return tabs(id);
  if (kind == "space_close") {
    std::erase_if(wins, [&](const Window& w) { return w.id == window; });
    return tabs(id);
  }
  if (kind == "space_pin") {
    auto pinned = m.Member("pinned");
    for (Window& w : wins) {
      for (Tab& t : w.tabs) {
        if (w.id == window && t.id == TextOf(m, "tabId")) {
          t.pinned = pinned && pinned->Bool().value_or(false);
        }
      }
    }
    return tabs(id);
  }
  if (kind == "space_snap" || kind == "space_shot") {
    const int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return message("space_thumb", id, [&](json::Writer& w) {
      w.Key("data");
      w.String(kPixel);
      w.Key("at");
      w.Int(at);
    });
  }
  return {};
}

}  // namespace pelmora::testkit::devservice_detail
