#include "cmd/pelmora-app/window/relays.h"

#include <memory>
#include <optional>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/window/notices.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace pelmora::cmd {

namespace json = base::json;

namespace {

constexpr size_t kDeviceRows = 200;
constexpr size_t kDeviceNameRunes = 80;

// What the quick relay reads of a service `quick` message.
struct peekEvent {
  std::string type;
  json::Raw stopped;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("type", &peekEvent::type), json::F("stopped", &peekEvent::stopped));
};
struct peekItem {
  std::string kind;
  static constexpr auto kJsonFields = std::make_tuple(json::F("kind", &peekItem::kind));
};
struct peekRow {
  std::string chatId;
  std::string title;
  bool running = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("chatId", &peekRow::chatId), json::F("title", &peekRow::title),
                      json::F("running", &peekRow::running));
};
struct peekMsg {
  std::string t;
  std::string chatId;
  std::optional<peekEvent> event;
  std::optional<std::vector<peekRow>> chats;
  std::vector<peekItem> items;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("t", &peekMsg::t), json::F("chatId", &peekMsg::chatId),
                      json::F("event", &peekMsg::event), json::F("chats", &peekMsg::chats),
                      json::F("items", &peekMsg::items));
};
struct quickPeek {
  std::string t;
  std::optional<peekMsg> msg;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("t", &quickPeek::t), json::F("msg", &quickPeek::msg));
};

// What the relay reads of the page's own quick message.
struct pageSend {
  std::string t;
  std::string chatId;
  std::string text;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("t", &pageSend::t), json::F("chatId", &pageSend::chatId),
                      json::F("text", &pageSend::text));
};

bool validChatID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The words of a text joined by single blanks.
std::string words(std::string_view text) {
  std::string out;
  for (std::string_view w : base::text::Fields(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

std::vector<link::DeviceRow> trimDevices(std::vector<link::DeviceRow> rows) {
  if (rows.size() > kDeviceRows) rows.resize(kDeviceRows);
  for (auto& r : rows) {
    r.Name = std::string(base::text::CutRunes(base::text::RemoveInvalid(r.Name), kDeviceNameRunes));
  }
  return rows;
}

void app::watchRuns(base::Clock& c, runwatch::afterFn after) {
  std::weak_ptr<app> weak = weak_from_this();
  runs = runwatch::newRunWatch(
      c, std::move(after),
      [weak](const std::string& chatId, const std::string& kind, const std::string& title) {
        auto self = weak.lock();
        if (!self) return;
        // A slow notification or message write must not hold up the relay.
        self->go(
            [self, chatId, kind, title] { self->runEndNotice(chatId, kind, "pelmora", title); });
      });
  // The watch's timers run on the process's timer task: the write goes to a task of its own.
  runs->onIdle([weak] {
    if (auto self = weak.lock()) self->go([self] { self->quickIdle(); });
  });
}

bool app::windowShown() {
  std::function<bool()> open;
  {
    std::lock_guard lk(mu);
    open = windowOpen;
  }
  return open && open();
}

void app::gotDevices(const link::ServerMsg& m) {
  windowDevices lists{trimDevices(m.Browsers), trimDevices(m.Computers)};
  std::function<void()> hook;
  {
    std::lock_guard lk(mu);
    devices = std::move(lists);
    hook = onLink;
  }
  if (hook) hook();
}

void app::watchDevices() {
  bool has;
  {
    std::lock_guard lk(mu);
    has = hasWindow;
  }
  if (!has) return;
  if (auto st = client->SendDevicesWatch(); !st) {
    d->log("기기 목록을 달라고 못 함: " + st.error().Text());
  }
}

bool app::RefreshDevices() { return client->SendDevicesWatch().has_value(); }

bool app::QuickSend(std::string_view msg) {
  std::string followed;
  if (auto p = json::Decode<pageSend>(msg); p && p->t == "chat_send" && validChatID(p->chatId)) {
    runs->sent(p->chatId, notifyTitle(words(p->text), ""));
    followed = p->chatId;
  }
  if (client->SendQuick(msg)) return true;
  // Never sent: the watch forgets the run without a notice.
  if (!followed.empty()) runs->event(followed, "done", true);
  return false;
}

void app::gotQuick(const link::ServerMsg& m) {
  if (m.Raw.empty()) return;
  peekRun(m.Raw);
  std::function<void(const std::string&, const std::string&)> emit;
  {
    std::lock_guard lk(mu);
    emit = emitWin;
  }
  if (emit) emit("quick", m.Raw);
}

void app::peekRun(std::string_view raw) {
  auto p = json::Decode<quickPeek>(raw);
  if (!p || p->t != "quick" || !p->msg) return;
  const peekMsg& m = *p->msg;
  if (m.t == "chat_event") {
    if (m.chatId.empty() || !m.event || m.event->type.empty()) return;
    runs->event(m.chatId, m.event->type, m.event->stopped.text == "true");
  } else if (m.t == "chat_state" && m.chats) {
    std::string chatId;
    bool isError = false;
    if (!m.chatId.empty() && !m.items.empty() && m.items.back().kind != "user") {
      chatId = m.chatId;
      isError = m.items.back().kind == "error";
    }
    std::vector<runwatch::quickRow> rows;
    rows.reserve(m.chats->size());
    for (const peekRow& r : *m.chats) rows.push_back({r.chatId, r.title, r.running});
    runs->state(rows, chatId, isError);
  }
}

bool app::QuickWatch() {
  std::lock_guard lk(quickMu);
  unwatchLater = false;
  return client->SendQuickWatch().has_value();
}

void app::unwatchQuick() {
  std::lock_guard lk(quickMu);
  if (windowShown()) return;
  if (runs->active()) {
    unwatchLater = true;
    return;
  }
  unwatchLater = false;
  (void)client->SendQuickUnwatch();
}

void app::quickIdle() {
  std::lock_guard lk(quickMu);
  if (!unwatchLater) return;
  unwatchLater = false;
  if (!windowShown()) (void)client->SendQuickUnwatch();
}

void app::watchQuick() {
  const std::vector<std::string> ids = runs->reconnected();
  std::lock_guard lk(quickMu);
  const bool shown = windowShown();
  if (!shown && !runs->active()) return;
  if (auto st = client->SendQuickWatch(); !st) {
    d->log("빠르게 자동화하기 칸을 못 엶: " + st.error().Text());
    return;
  }
  if (shown) return;
  unwatchLater = true;
  const std::string& lang = d->lang();
  for (const std::string& id : ids) {
    std::string msg;
    json::Writer w(msg);
    w.BeginObject();
    w.Key("chatId");
    w.String(id);
    w.Key("lang");
    w.String(lang);
    w.Key("t");
    w.String("chat_sync");
    w.EndObject();
    if (!client->SendQuick(msg)) return;
  }
}

void wireRelays(app& a) {
  app* raw = &a;  // the parts live inside the app record
  a.watchRuns(*a.clock, runwatch::afterFunc(*a.clock));
  if (a.computer) {
    desktop::Service* computer = a.computer.get();
    a.snapScreen = [computer](const base::Context& ctx) { return computer->Snap(ctx); };
  }
  a.parts.watchDevices = [raw] { raw->watchDevices(); };
  a.parts.watchQuick = [raw] { raw->watchQuick(); };
  a.parts.watchSpace = [raw] { raw->watchSpace(); };
  a.parts.gotDevices = [raw](const link::ServerMsg& m) { raw->gotDevices(m); };
  a.parts.gotQuick = [raw](const link::ServerMsg& m) { raw->gotQuick(m); };
  a.parts.gotSpace = [raw](const link::ServerMsg& m) { raw->gotSpace(m); };
  a.parts.resetNotifySwitch = [raw] { raw->resetNotifySwitch(); };
  a.parts.gotQuickSettings = [raw](const link::ServerMsg& m) { raw->gotQuickSettings(m); };
  if (a.chat) {
    a.chat->runEndNotice = [raw](const std::string& chatId, const std::string& kind,
                                 const std::string& engine, const std::string& title) {
      raw->runEndNotice(chatId, kind, engine, title);
    };
  }
}

}  // namespace pelmora::cmd
