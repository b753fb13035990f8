#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/json.h"
#include "internal/link/records.h"

namespace pelmora::link {

// One decoded message of the service: its kind `T` and the members of every kind. Which kinds
// carry which member is the business of their handlers; every member may be absent. `OK` and
// `Have` tell absence apart from false and 0. `Raw` is the message exactly as received, kept
// only for the relay kinds (`quick`, `quick_ready` and every kind beginning `space_`).
// A value type: the receiver owns all of it.
struct ServerMsg {
  std::string T;
  std::string UserEmail;
  std::string LatestVersion;
  std::string Version;
  std::string ID;
  std::string Tool;
  base::json::Raw Args;  // the member's JSON text; empty when absent
  std::vector<DeviceRow> Browsers;
  std::vector<DeviceRow> Computers;
  std::string BootID;
  std::string RunID;
  std::optional<bool> OK;
  std::string Token;
  std::string McpURL;
  std::string Memo;
  std::string Error;
  std::string ReqID;
  std::string ChatID;
  std::optional<int64_t> Have;
  std::string Engine;
  std::string Text;
  std::string Lang;
  bool IsNew = false;
  std::string Model;
  std::string Action;
  int64_t Rev = 0;
  std::optional<QuickSettingsBody> Settings;
  std::string Raw;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("t", &ServerMsg::T), base::json::F("userEmail", &ServerMsg::UserEmail),
      base::json::F("latestVersion", &ServerMsg::LatestVersion),
      base::json::F("version", &ServerMsg::Version), base::json::F("id", &ServerMsg::ID),
      base::json::F("tool", &ServerMsg::Tool), base::json::F("args", &ServerMsg::Args),
      base::json::F("browsers", &ServerMsg::Browsers),
      base::json::F("computers", &ServerMsg::Computers),
      base::json::F("bootId", &ServerMsg::BootID), base::json::F("runId", &ServerMsg::RunID),
      base::json::F("ok", &ServerMsg::OK), base::json::F("token", &ServerMsg::Token),
      base::json::F("mcpUrl", &ServerMsg::McpURL), base::json::F("memo", &ServerMsg::Memo),
      base::json::F("error", &ServerMsg::Error), base::json::F("reqId", &ServerMsg::ReqID),
      base::json::F("chatId", &ServerMsg::ChatID), base::json::F("have", &ServerMsg::Have),
      base::json::F("engine", &ServerMsg::Engine), base::json::F("text", &ServerMsg::Text),
      base::json::F("lang", &ServerMsg::Lang), base::json::F("isNew", &ServerMsg::IsNew),
      base::json::F("model", &ServerMsg::Model), base::json::F("action", &ServerMsg::Action),
      base::json::F("rev", &ServerMsg::Rev), base::json::F("settings", &ServerMsg::Settings));
};

// True for the kinds whose raw text goes on to the window relays.
bool KeepsRaw(std::string_view kind);

// Decodes one message as the link reads it, text or binary alike. Nothing when it is not a JSON
// object, a member has the wrong type, or its kind is empty or missing. For the relay kinds the
// message itself becomes `Raw` (moved, not copied).
std::optional<ServerMsg> DecodeServerMsg(std::string message);

}  // namespace pelmora::link
