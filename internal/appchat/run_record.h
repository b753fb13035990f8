#pragma once

#include <set>
#include <string>

#include "internal/base/error.h"

// The record of runs under way, in one small file beside the chat files, for the next start
// after a crash:
// - the chats whose run is under way: added when a prompt is accepted (before its chat file is
//   written), removed once the run has ended and its chat is saved; a chat still named at the
//   next start had its run cut short and is closed then;
// - the runs whose token may be out: added with their chat, removed once the run has ended
//   without a token or its `run_end` has been written to the link; the next start sends
//   `run_end` for each one still named, so the service gets back every token a crash cut off.
// It is written as {"chats":[…],"runs":[…]}; a plain list of chat ids (the record's first form)
// still reads, as chats with no runs.
namespace pelmora::appchat {

using chatIDs = std::set<std::string, std::less<>>;

struct runRecord {
  chatIDs chats;  // chats whose run is under way
  chatIDs runs;   // runs whose `run_end` may still be owed

  bool operator==(const runRecord&) const = default;
};

// The record, keeping only ids that may name a chat or a run; an absent file is an empty record,
// a file that cannot be read or is damaged an error (it is replaced at the next write).
[[nodiscard]] base::Result<runRecord> readRunRecord(const std::string& path);

// Replaces the record whole (mode 0600), making its folder (0700) when missing.
[[nodiscard]] base::Status writeRunRecord(const std::string& path, const runRecord& record);

}  // namespace pelmora::appchat
