#include "internal/appchat/chat.h"

#include <algorithm>

#include "internal/appchat/item_json.h"
#include "internal/appchat/json_size.h"

namespace pelmora::appchat {

namespace {

template <class W>
void writeChat(W& w, const Chat& c) {
  w.BeginObject();
  w.Key("id");
  w.String(c.ID);
  w.Key("engine");
  w.String(c.Engine);
  if (!c.Model.empty()) {
    w.Key("model");
    w.String(c.Model);
  }
  w.Key("title");
  w.String(c.Title);
  if (!c.Session.empty()) {
    w.Key("session");
    w.String(c.Session);
  }
  w.Key("items");
  w.BeginArray();
  for (const Item& item : c.Items) writeItem(w, item);
  w.EndArray();
  w.Key("created");
  w.Int(c.Created);
  w.Key("updated");
  w.Int(c.Updated);
  w.Key("have");
  w.Int(c.Have);
  if (!c.Stopped.empty()) {
    w.Key("stopped");
    w.String(c.Stopped);
  }
  w.EndObject();
}

}  // namespace

bool Chat::pending() const { return Stopped.empty() && Have < static_cast<int64_t>(Items.size()); }

size_t Chat::chars() const {
  size_t n = 0;
  for (const Item& item : Items) n += item.chars();
  return n;
}

Summary Chat::summary() const {
  return Summary{.ID = ID, .Engine = Engine, .Model = Model, .Title = Title, .Updated = Updated};
}

std::string encodeChat(const Chat& chat) {
  SizeCounter counter;
  writeChat(counter, chat);
  std::string out;
  out.reserve(counter.size());
  base::json::Writer w(out);
  writeChat(w, chat);
  return out;
}

void sortSummaries(std::vector<Summary>& rows) {
  std::sort(rows.begin(), rows.end(), [](const Summary& a, const Summary& b) {
    if (a.Updated != b.Updated) return a.Updated > b.Updated;
    return a.ID < b.ID;
  });
}

}  // namespace pelmora::appchat
