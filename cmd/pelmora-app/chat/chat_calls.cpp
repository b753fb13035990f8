#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/chat/chat_side.h"
#include "internal/base/json.h"

namespace pelmora::cmd {

std::string app::Engines() { return jsonText(chat->engines(false)); }

std::string app::Recheck() { return jsonText(chat->engines(true)); }

base::Status app::Fix(std::string_view action) { return chat->fix(action); }

std::string app::Chats() {
  auto list = chat->m->List();
  // A list with nothing in it is written as null; the page wants a list.
  return list.empty() ? std::string("[]") : jsonText(list);
}

base::Result<std::string> app::ChatOpen(std::string_view chatId) {
  auto view = chat->m->Open(chatId);
  if (!view) return std::unexpected(view.error());
  return jsonText(*view);
}

base::Result<std::string> app::ChatSend(std::string_view chatId, std::string_view engine,
                                        std::string_view model, std::string_view text,
                                        std::string_view attachments, std::string_view target) {
  appchat::SendReq req;
  req.ChatID = chatId;
  req.Engine = engine;
  req.Model = model;
  req.Text = text;
  if (!attachments.empty()) {
    auto images = base::json::Decode<std::vector<appchat::Attach>>(attachments);
    if (!images) return base::Fail(appchat::kBad);
    req.Images = std::move(*images);
  }
  if (!target.empty()) {
    auto t = base::json::Decode<link::RunTarget>(target);
    if (!t) return base::Fail(appchat::kBad);
    req.Target = std::move(*t);
  }
  return chat->m->Send(std::move(req));
}

void app::ChatStop(std::string_view chatId) { chat->m->Stop(chatId); }

base::Status app::ChatDelete(std::string_view chatId) { return chat->m->Delete(chatId); }

base::Status app::SetModel(std::string_view engine, std::string_view model) {
  return setChatModel(engine, model);
}

}  // namespace pelmora::cmd
