#include "internal/appchat/chat.h"

#include <algorithm>

#include "internal/appchat/item_json.h"
#include "internal/appchat/json_size.h"

namespace pelmora::appchat {

namespace {

// The size of a piece handed on while a chat is encoded.
constexpr size_t kPiece = 256 << 10;

// A bound on the bytes an item's written form takes: every byte of a string at most six, plus
// the members' names, quotes, separators and numbers.
size_t itemBound(const Item& item) {
  size_t strings = item.Kind.size() + item.Text.size() + item.Name.size() + item.Summary.size() +
                   item.Code.size() + item.Detail.size();
  size_t n = 6 * strings + 96;
  for (const AttachMeta& a : item.Attachments) {
    n += 6 * (a.ID.size() + a.Name.size() + a.Type.size()) + 128;
  }
  return n + 32;
}

// Writes the chat; `before(item)` runs before each item is written.
template <class W, class Before>
void writeChat(W& w, const Chat& c, Before&& before) {
  w.lit(R"({"id":)");
  w.str(c.ID);
  w.lit(R"(,"engine":)");
  w.str(c.Engine);
  if (!c.Model.empty()) {
    w.lit(R"(,"model":)");
    w.str(c.Model);
  }
  w.lit(R"(,"title":)");
  w.str(c.Title);
  if (!c.Session.empty()) {
    w.lit(R"(,"session":)");
    w.str(c.Session);
  }
  w.lit(R"(,"items":[)");
  bool first = true;
  for (const Item& item : c.Items) {
    before(item);
    if (!first) w.lit(",");
    first = false;
    writeItem(w, item);
  }
  w.lit(R"(],"created":)");
  w.num(c.Created);
  w.lit(R"(,"updated":)");
  w.num(c.Updated);
  w.lit(R"(,"have":)");
  w.num(c.Have);
  if (!c.Stopped.empty()) {
    w.lit(R"(,"stopped":)");
    w.str(c.Stopped);
  }
  w.lit("}");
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

bool encodeChat(const Chat& chat, const std::function<bool(std::string_view)>& emit) {
  std::string buf;
  buf.reserve(kPiece);
  JsonOut w(buf);
  bool ok = true;
  auto flush = [&] {
    if (ok && !buf.empty()) ok = emit(buf);
    buf.clear();
  };
  // Before each item: room for all of it in the buffer, so the buffer never grows by doubling
  // (which would hold the old and the new buffer at once).
  auto room = [&](const Item& item) {
    size_t bound = itemBound(item);
    if (buf.size() + bound <= buf.capacity()) return;
    flush();
    if (bound <= buf.capacity()) return;
    SizeCounter counter;
    writeItem(counter, item);
    const size_t need = counter.size() + 1;  // with the comma before it
    if (need > buf.capacity()) buf.reserve(need);
  };
  writeChat(w, chat, room);
  flush();
  return ok;
}

std::string encodeChat(const Chat& chat) {
  std::string out;
  encodeChat(chat, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

void sortSummaries(std::vector<Summary>& rows) {
  std::sort(rows.begin(), rows.end(), [](const Summary& a, const Summary& b) {
    if (a.Updated != b.Updated) return a.Updated > b.Updated;
    return a.ID < b.ID;
  });
}

}  // namespace pelmora::appchat
