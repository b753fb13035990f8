#include "internal/link/server_msg.h"

#include <utility>

namespace pelmora::link {

bool KeepsRaw(std::string_view kind) {
  return kind == "quick" || kind == "quick_ready" || kind.starts_with("space_");
}

std::optional<ServerMsg> DecodeServerMsg(std::string message) {
  ServerMsg msg;
  if (!base::json::DecodeInto(message, msg) || msg.T.empty()) return std::nullopt;
  if (KeepsRaw(msg.T)) msg.Raw = std::move(message);
  return msg;
}

}  // namespace pelmora::link
