#include "cmd/pelmora-app/window/notices.h"

#include <chrono>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/texts.h"
#include "internal/base/text.h"

namespace pelmora::cmd {

namespace {
constexpr size_t kTitleRunes = 60;
constexpr size_t kShownMax = 256;
constexpr auto kOpenChatFor = std::chrono::seconds(60);
}  // namespace

std::pair<std::string, bool> parseRunNotifyID(std::string_view id) {
  if (!id.starts_with(kRunNotePrefix)) return {"", false};
  const std::string_view chat = id.substr(kRunNotePrefix.size());
  if (chat.empty() || chat.find('|') != std::string_view::npos) return {"", false};
  return {std::string(chat), true};
}

std::string notifyTitle(std::string_view title, std::string_view fallback) {
  const std::string_view trimmed = base::text::TrimSpace(title);
  if (trimmed.empty()) return std::string(fallback);
  const std::string_view cut = base::text::CutRunes(trimmed, kTitleRunes);
  if (cut.size() == trimmed.size()) return std::string(trimmed);
  return std::string(cut) + "…";
}

base::TimePoint app::noteNow() { return clock->Now(); }

void app::resetNotifySwitch() {
  std::lock_guard lk(mu);
  notifySw = {};
}

void app::gotQuickSettings(const link::ServerMsg& m) {
  const bool off =
      m.Settings && m.Settings->Notify && m.Settings->Notify->Done && !*m.Settings->Notify->Done;
  std::lock_guard lk(mu);
  if (notifySw.seen && notifySw.rev >= m.Rev) return;
  notifySw = {.seen = true, .rev = m.Rev, .off = off};
}

void app::rememberShown(const std::string& chatId, const std::string& kind,
                        const std::string& engine) {
  std::lock_guard lk(mu);
  // A bounded memory: at its limit it starts again rather than growing.
  if (!shownRuns.contains(chatId) && shownRuns.size() >= kShownMax) shownRuns.clear();
  shownRuns[chatId] = shownRun{kind, engine};
}

void app::runEndNotice(const std::string& chatId, const std::string& kind,
                       const std::string& engine, const std::string& title) {
  std::function<bool()> watching;
  std::function<base::Status(const std::string&, const std::string&, const std::string&)> post;
  {
    std::lock_guard lk(mu);
    if (notifySw.off) return;
    watching = windowWatching;
    post = notifyRun;
  }
  if (watching && watching()) return;
  const std::string& lang = d->lang();
  const std::string head = t(lang, kind == "error" ? "runStopped" : "runDone");
  const std::string body = notifyTitle(title, t(lang, "runUntitled"));
  if (post && post(std::string(kRunNotePrefix) + chatId, head, body)) {
    rememberShown(chatId, kind, engine);
  } else if (d->notify) {
    // The plain notifier reports no clicks: nothing to remember.
    d->notify(head + " · " + body);
  } else {
    return;
  }
  (void)client->SendNotifyStat("sent", kind, engine);
}

bool app::runNoteClicked(const std::string& id) {
  auto [chatId, ok] = parseRunNotifyID(id);
  if (!ok) return false;
  std::optional<shownRun> shown;
  std::function<void(const std::string&, const std::string&)> emit;
  std::function<void(const std::string&)> show;
  const base::TimePoint now = noteNow();
  {
    std::lock_guard lk(mu);
    if (auto it = shownRuns.find(chatId); it != shownRuns.end()) {
      shown = std::move(it->second);
      shownRuns.erase(it);
    }
    emit = emitWin;
    show = showWindow;
    if (show) {
      openChat = chatId;
      openChatAt = now;
    }
  }
  if (shown) (void)client->SendNotifyStat("clicked", shown->kind, shown->engine);
  if (show) {
    show("quick");
    if (emit) emit("open_chat", "");
  }
  return true;
}

std::string app::takeOpenChat() {
  const base::TimePoint now = noteNow();
  std::string chat;
  base::TimePoint at;
  {
    std::lock_guard lk(mu);
    chat = std::exchange(openChat, {});
    at = std::exchange(openChatAt, {});
  }
  if (chat.empty() || now - at > kOpenChatFor) return "";
  return chat;
}

}  // namespace pelmora::cmd
