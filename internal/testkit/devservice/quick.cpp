#include "internal/testkit/devservice/quick.h"

#include <algorithm>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace pelmora::testkit::devservice_detail {

namespace json = base::json;

namespace {

// A chat's title: its first prompt, white space collapsed, cut to this many characters.
constexpr size_t kTitleRunes = 40;

// A `chat_event` whose event has `type` and, when not empty, the member `key` with `value`.
std::string Event(std::string_view chat_id, std::string_view type, std::string_view key = {},
                  std::string_view value = {}) {
  return WrapQuick("chat_event", [&](json::Writer& w) {
    w.Key("chatId");
    w.String(chat_id);
    w.Key("event");
    w.BeginObject();
    w.Key("type");
    w.String(type);
    if (!key.empty()) {
      w.Key(key);
      w.String(value);
    }
    w.EndObject();
  });
}

std::string StoppedEvent(std::string_view chat_id) {
  return WrapQuick("chat_event", [&](json::Writer& w) {
    w.Key("chatId");
    w.String(chat_id);
    w.Key("event");
    w.BeginObject();
    w.Key("type");
    w.String("done");
    w.Key("stopped");
    w.Bool(true);
    w.EndObject();
  });
}

// {"kind":kind,key:value[,"stopped":true]}
std::string Item(std::string_view kind, std::string_view key, std::string_view value,
                 bool stopped = false) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("kind");
  w.String(kind);
  w.Key(key);
  w.String(value);
  if (stopped) {
    w.Key("stopped");
    w.Bool(true);
  }
  w.EndObject();
  return out;
}

}  // namespace

std::string TextOf(const json::Value& v, std::string_view name) {
  auto m = v.Member(name);
  return m ? std::string(m->StringOrEmpty()) : std::string();
}

QuickBook::Chat* QuickBook::find(std::string_view id) {
  auto it = std::find_if(chats_.begin(), chats_.end(), [&](const Chat& c) { return c.id == id; });
  return it == chats_.end() ? nullptr : &*it;
}

// {"t":"quick","msg":{"t":"chat_state","chatId","items","chats"}}: the chat's items when
// `chat_id` is not empty (none for a chat the service does not hold), and the list of chats,
// newest first.
std::string QuickBook::state(std::string_view chat_id) const {
  return WrapQuick("chat_state", [&](json::Writer& w) {
    if (!chat_id.empty()) {
      w.Key("chatId");
      w.String(chat_id);
      w.Key("items");
      w.BeginArray();
      for (const Chat& c : chats_) {
        if (c.id != chat_id) continue;
        for (const std::string& item : c.items) w.Raw(item);
      }
      w.EndArray();
    }
    w.Key("chats");
    w.BeginArray();
    for (auto it = chats_.rbegin(); it != chats_.rend(); ++it) {
      w.BeginObject();
      w.Key("chatId");
      w.String(it->id);
      w.Key("title");
      w.String(it->title);
      w.Key("running");
      w.Bool(it->running);
      w.EndObject();
    }
    w.EndArray();
  });
}

std::string QuickBook::settings(std::string_view req_id, bool memo) const {
  return WrapQuick("quick_settings", [&](json::Writer& w) {
    w.Key("reqId");
    w.String(req_id);
    w.Key("rev");
    w.Int(rev_);
    w.Key("memoRev");
    w.Int(memo_rev_);
    w.Key("settings");
    w.BeginObject();
    w.Key("notify");
    w.BeginObject();
    w.Key("done");
    w.Bool(notify_done_);
    w.EndObject();
    if (memo) {
      w.Key("memo");
      w.String(config_.memo);
    }
    w.EndObject();
  });
}

std::string QuickBook::TopSettings(int64_t rev, std::optional<bool> done) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("t");
  w.String("quick_settings");
  w.Key("rev");
  w.Int(rev);
  if (done) {
    w.Key("settings");
    w.BeginObject();
    w.Key("notify");
    w.BeginObject();
    w.Key("done");
    w.Bool(*done);
    w.EndObject();
    w.EndObject();
  }
  w.EndObject();
  return out;
}

std::vector<std::string> QuickBook::end(Chat& chat, bool error, std::string_view code) {
  chat.running = false;
  std::vector<std::string> out;
  if (error) {
    chat.items.push_back(Item("error", "error", code));
    out.push_back(Event(chat.id, "error", "error", code));
  } else {
    chat.items.push_back(Item("assistant", "text", chat.reply));
    out.push_back(Event(chat.id, "done"));
  }
  out.push_back(state(chat.id));
  return out;
}

std::optional<std::vector<std::string>> QuickBook::EndLater(std::string_view chat_id,
                                                            uint64_t run) {
  Chat* chat = find(chat_id);
  if (!chat || !chat->running || chat->run != run) return std::nullopt;
  return end(*chat, chat->end_error, chat->end_code);
}

std::optional<std::vector<std::string>> QuickBook::Finish(std::string_view chat_id, bool error,
                                                          std::string_view code) {
  Chat* chat = find(chat_id);
  if (!chat || !chat->running) return std::nullopt;
  return end(*chat, error, code);
}

QuickBook::Outcome QuickBook::Handle(std::string_view message) {
  Outcome out;
  auto doc = json::Document::Parse(message);
  std::optional<json::Value> msg;
  if (doc && doc->Root().IsObject()) msg = doc->Root().Member("msg");
  if (!msg || !msg->IsObject()) {
    out.note = "no message inside";
    return out;
  }
  const std::string kind = TextOf(*msg, "t");
  const std::string chat_id = TextOf(*msg, "chatId");
  const std::string req_id = TextOf(*msg, "reqId");
  out.note = "`" + kind + "`";

  if (kind == "chat_send") {
    if (chat_id.empty()) {
      out.note += " without a chat id, not answered";
      return out;
    }
    const std::string text = TextOf(*msg, "text");
    Chat* chat = find(chat_id);
    if (!chat) chat = &chats_.emplace_back(Chat{.id = chat_id});
    if (chat->title.empty()) {
      chat->title = std::string(base::text::CutRunes(base::text::CollapseSpace(text), kTitleRunes));
    }
    QuickRunScript script;
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    } else if (config_.hold) {
      script.end = QuickRunScript::End::kHold;
    }
    // A run sent while the chat's previous one is still going replaces it: the previous one's
    // end is never sent.
    chat->run = ++runs_;
    chat->running = true;
    chat->reply = "You said: " + text;
    chat->end_error = script.end == QuickRunScript::End::kError;
    chat->end_code = script.error;
    chat->items.push_back(Item("user", "text", text));
    ++sends_;
    out.answers.push_back(Event(chat_id, "status", "text", "thinking"));
    out.answers.push_back(Event(chat_id, "text_delta", "text", "You said: "));
    out.answers.push_back(Event(chat_id, "text_delta", "text", text));
    Duration delay = script.delay > Duration::zero() ? script.delay : config_.delay;
    if (script.end == QuickRunScript::End::kHold) {
      out.note += ", held";
    } else if (delay > Duration::zero()) {
      out.later = Later{.chat_id = chat_id, .run = chat->run, .delay = delay};
      out.note += ", ends later";
    } else {
      for (auto& m : end(*chat, chat->end_error, chat->end_code))
        out.answers.push_back(std::move(m));
      out.note += chat->end_error ? ", ended with an error" : ", answered";
    }
  } else if (kind == "chat_stop") {
    Chat* chat = find(chat_id);
    if (chat && chat->running) {
      chat->running = false;
      chat->items.push_back(Item("assistant", "text", chat->reply, true));
      out.answers.push_back(StoppedEvent(chat_id));
      out.note += ", stopped";
    }
    out.answers.push_back(state(chat ? chat_id : std::string()));
  } else if (kind == "chat_sync") {
    out.answers.push_back(state(chat_id));
  } else if (kind == "chat_delete") {
    std::erase_if(chats_, [&](const Chat& c) { return c.id == chat_id; });
    out.answers.push_back(state({}));
  } else if (kind == "quick_settings_get") {
    auto memo = msg->Member("memo");
    out.answers.push_back(settings(req_id, memo && memo->Bool().value_or(false)));
  } else if (kind == "quick_settings_set") {
    bool memo_set = false;
    if (auto s = msg->Member("settings")) {
      if (auto notify = s->Member("notify")) {
        if (auto done = notify->Member("done"); done && done->Bool()) notify_done_ = *done->Bool();
      }
      if (auto memo = s->Member("memo"); memo && memo->String()) {
        memo_set = true;
        if (*memo->String() != config_.memo) {
          config_.memo = std::string(*memo->String());
          ++memo_rev_;
        }
      }
    }
    ++rev_;
    out.answers.push_back(settings(req_id, memo_set));
    out.top.push_back(TopSettings(rev_, notify_done_));
    out.note += ", rev " + std::to_string(rev_);
  } else if (kind == "routine_list" || kind == "routine_save" || kind == "routine_delete") {
    out.answers.push_back(routines(kind, *msg, req_id));
  } else if (kind == "account_get") {
    out.answers.push_back(account(req_id));
  } else if (kind == "account_prefs") {
    if (auto v = msg->Member("sendPreview"); v && v->Bool()) send_preview_ = *v->Bool();
    out.answers.push_back(account(req_id));
  } else if (kind == "account_referral") {
    const bool had = !referral_.empty();
    out.answers.push_back(referral(*msg, req_id));
    // A code taken changes the account: the page is told as when it changes elsewhere.
    if (!had && !referral_.empty()) out.answers.push_back(account({}));
  } else if (kind.starts_with("invite_")) {
    out.answers.push_back(invite(kind, *msg, req_id));
  } else if (kind == "file_grant") {
    out.answers.push_back(fileGrant(*msg, req_id));
  } else if (kind == "chat_convert") {
    out.answers.push_back(convert(*msg, req_id));
  } else {
    out.note += ", recorded";
  }
  return out;
}

}  // namespace pelmora::testkit::devservice_detail
