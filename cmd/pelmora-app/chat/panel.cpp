#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/chat/chat_side.h"
#include "internal/appchat/ids.h"

namespace pelmora::cmd {
namespace {

// The panel's code for a refusal of the chat manager.
std::string ackCode(const base::Error& err) {
  if (err.Is(appchat::kBusy) || err.Is(appchat::kTooMany)) return "busy";
  if (err.Is(appchat::kTooLong)) return "too_long";
  if (err.Is(appchat::kMissing)) return "missing";
  if (err.Is(appchat::kClosed)) return "closed";
  return "bad";
}

}  // namespace

void chatSide::panelSend(const link::ServerMsg& msg) {
  if (msg.ReqID.empty()) return;
  std::string code;
  if (!appchat::ValidID(msg.ChatID)) {
    code = "bad";
  } else {
    std::string model(agent::resolveModel(msg.Engine, msg.Model));
    if (model.empty()) {
      auto picks = a->chatModels();
      if (auto it = picks.find(msg.Engine); it != picks.end()) model = it->second;
    }
    appchat::SendReq req;
    (msg.IsNew ? req.NewID : req.ChatID) = msg.ChatID;
    req.Engine = msg.Engine;
    req.Model = std::move(model);
    req.Text = msg.Text;
    req.Panel = true;
    req.Lang = msg.Lang;
    if (auto sent = m->Send(std::move(req)); !sent) code = ackCode(sent.error());
  }
  if (!code.empty()) log("패널이 보낸 말을 받지 않음: " + code);
  if (auto st = a->client->SendPanelAck(msg.ReqID, code.empty(), code); !st) {
    log("패널에 답을 보내지 못함: " + st.error().Text());
  }
}

void chatSide::panelStop(const link::ServerMsg& msg) {
  if (appchat::ValidID(msg.ChatID)) m->Stop(msg.ChatID);
}

}  // namespace pelmora::cmd
