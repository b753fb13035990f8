#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/link/records.h"

// The frames the application writes to the service, byte for byte. Each is one compact JSON
// object whose kind is in `t`. In `hello`, `desktop_state`, `engines_state` and `chat_del` the
// members come in ascending order of their names; everywhere else `t` comes first.
namespace pelmora::link {

// The largest message either side may send: 20 MiB.
inline constexpr size_t kMessageLimit = 20 * 1024 * 1024;
// The largest quick or space message of the window relays: 1 KiB of the message limit is left
// for the frame around a quick message.
inline constexpr size_t kRelayLimit = kMessageLimit - 1024;

// `name` and `machine` only when not empty.
std::string HelloFrame(std::string_view token, std::string_view version, std::string_view os,
                       std::string_view name, std::string_view machine);
// A frame of its kind alone: `ping`, `unpair`, `devices_watch`, `quick_watch`, `quick_unwatch`.
std::string KindFrame(std::string_view kind);
// `state` is the computer-control state as JSON text.
std::string DesktopStateFrame(std::string_view state);
std::string PanelAckFrame(std::string_view reqId, bool ok, std::string_view error);
std::string NotifyStatFrame(std::string_view what, std::string_view kind, std::string_view engine);
// `models` keeps only engines whose list is not empty and is left out when none remains.
std::string EnginesFrame(const std::map<std::string, std::string>& engines,
                         const std::map<std::string, std::vector<EngineModel>>& models);
std::string RunTokenFrame(std::string_view runId, const std::vector<std::string>& active,
                          std::string_view chatId, const std::vector<RunFile>& files,
                          const std::optional<RunTarget>& target, std::string_view engine);
std::string RunEndFrame(std::string_view runId, const std::optional<RunUsage>& usage);
std::string ChatDelFrame(std::string_view chatId);

// A payload object with `t` (and `id`, when given) put in front of its own members: the
// result frames and `chat_put`. `payload` is JSON text as the JSON writer makes it; anything
// that does not begin with `{` is refused with "<kind> 는 JSON 객체여야 합니다".
base::Result<std::string> MergeFrame(std::string_view kind, std::optional<std::string_view> id,
                                     std::string_view payload);

// The `quick` frame around one object of the quick channel, given as JSON text. The object is
// written anew in our compact form (escapes, U+FFFD for invalid UTF-8), like every other frame.
// Refuses more than kRelayLimit bytes and anything but one JSON object.
base::Result<std::string> QuickFrame(std::string_view msg);

// Checks a space message that the caller's bytes are to be sent as they stand: at most
// kRelayLimit bytes, one JSON object, and a `t` of one of the seven space kinds the
// application may send.
base::Status CheckSpace(std::string_view msg);

// `space_watch`, `space_tabs`, `space_close`, `space_front`, `space_snap`, `space_shot` and
// `space_pin`.
bool IsSendableSpaceKind(std::string_view kind);

}  // namespace pelmora::link
