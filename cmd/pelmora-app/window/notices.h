#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace pelmora::cmd {

// The identifier of an end-of-run notice: the prefix, then the chat id.
inline constexpr std::string_view kRunNotePrefix = "qb-run|";

// The chat id of an end-of-run notice's identifier, and whether it is one: the prefix followed
// by a non-empty chat id without a bar.
std::pair<std::string, bool> parseRunNotifyID(std::string_view id);

// A run's title as a notice shows it: trimmed, at most 60 characters and "…" when longer, the
// fallback when empty.
std::string notifyTitle(std::string_view title, std::string_view fallback);

}  // namespace pelmora::cmd
