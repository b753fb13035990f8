#pragma once

#include <set>
#include <string>

#include "internal/base/error.h"

// The record of the chats whose run is under way: a JSON list of chat ids in one small file
// beside the chat files. A run is added when its prompt is accepted and removed once it has
// ended and its chat is saved, so a chat still named at the next start had its run cut short by
// a crash. The chat files keep their format; the record is all that tells such a chat apart.
namespace pelmora::appchat {

using chatIDs = std::set<std::string, std::less<>>;

// The ids the record holds that may name a chat; none when it is absent or unreadable (a
// damaged record is replaced at its next write).
chatIDs readRunRecord(const std::string& path);

// Replaces the record whole (mode 0600), making its folder (0700) when missing.
[[nodiscard]] base::Status writeRunRecord(const std::string& path, const chatIDs& ids);

}  // namespace pelmora::appchat
