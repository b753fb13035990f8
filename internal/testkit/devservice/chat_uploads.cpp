#include "internal/testkit/devservice/chat_uploads.h"

#include <cstdint>
#include <tuple>

#include "internal/base/json.h"

namespace pelmora::testkit::devservice_detail {

namespace json = base::json;

namespace {

struct PutRequest {
  std::string req_id, chat_id, engine, model, title;
  int64_t from = 0;
  std::vector<json::Raw> items;
  bool running = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::F("reqId", &PutRequest::req_id), json::F("chatId", &PutRequest::chat_id),
      json::F("engine", &PutRequest::engine), json::F("model", &PutRequest::model),
      json::F("title", &PutRequest::title), json::F("from", &PutRequest::from),
      json::F("items", &PutRequest::items), json::F("running", &PutRequest::running));
};

struct PutAck {
  std::string t = "chat_put_ack", req_id, chat_id;
  bool ok = false;
  std::string error;
  int64_t have = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::F("t", &PutAck::t), json::F("reqId", &PutAck::req_id),
      json::F("chatId", &PutAck::chat_id), json::F("ok", &PutAck::ok),
      json::F("error", &PutAck::error, json::kOmitEmpty), json::F("have", &PutAck::have));
};

}  // namespace

ChatBook::Outcome ChatBook::Put(size_t conn, std::string_view message) {
  PutRequest req;
  bool readable = static_cast<bool>(json::DecodeInto(message, req));
  auto held = [&] {
    auto it = chats_.find(req.chat_id);
    return it == chats_.end() ? size_t{0} : it->second.items.size();
  };
  auto answer = [&](bool ok, std::string error) {
    Outcome out;
    out.note = (ok ? "ok" : error) + ", have " + std::to_string(held());
    out.answer = json::Encode(PutAck{.req_id = req.req_id,
                                     .chat_id = req.chat_id,
                                     .ok = ok,
                                     .error = std::move(error),
                                     .have = static_cast<int64_t>(held())});
    return out;
  };
  if (!readable || req.chat_id.empty() || req.from < 0) return answer(false, "bad");

  const auto from = static_cast<size_t>(req.from);
  if (auto it = acked_.find({conn, req.chat_id}); it != acked_.end()) {
    for (size_t i = from; i < from + req.items.size() && i < it->second; ++i) {
      resends_.push_back(ChatPutResend{conn, req.chat_id, i});
    }
  }
  std::vector<std::string> items;
  items.reserve(req.items.size());
  for (json::Raw& r : req.items) items.push_back(std::move(r.text));
  auto keep = [&] {
    DevChat& c = chats_[req.chat_id];
    c.engine = req.engine;
    c.model = req.model;
    if (!req.title.empty()) c.title = req.title;
    c.running = req.running;
    store(req.chat_id, from, std::move(items));
  };

  if (!scripts_.empty()) {
    ChatPutScript script = std::move(scripts_.front());
    scripts_.pop_front();
    if (script.store && from <= held() && script.reply != ChatPutScript::Reply::kOwn) keep();
    switch (script.reply) {
      case ChatPutScript::Reply::kOwn:
        break;
      case ChatPutScript::Reply::kError:
        return answer(false, script.error);
      case ChatPutScript::Reply::kNone:
        return Outcome{.note = "scripted: no answer"};
      case ChatPutScript::Reply::kDrop:
        return Outcome{.drop = true, .note = "scripted: connection dropped"};
    }
  }
  if (from > held()) return answer(false, "gap");
  keep();
  size_t& acked = acked_[{conn, req.chat_id}];
  acked = std::max(acked, held());
  return answer(true, "");
}

void ChatBook::store(const std::string& chat, size_t from, std::vector<std::string> items) {
  std::vector<std::string>& held = chats_[chat].items;
  for (size_t k = 0; k < items.size(); ++k) {
    size_t i = from + k;
    if (i < held.size()) {
      if (held[i] != items[k]) {
        conflicts_.push_back(ChatPutConflict{chat, i, held[i], items[k]});
        held[i] = std::move(items[k]);
      }
    } else {
      held.push_back(std::move(items[k]));
    }
  }
}

std::optional<DevChat> ChatBook::Find(std::string_view id) const {
  auto it = chats_.find(id);
  if (it == chats_.end()) return std::nullopt;
  return it->second;
}

}  // namespace pelmora::testkit::devservice_detail
