#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appchat/chat.h"
#include "internal/base/error.h"

namespace pelmora::appchat {

// The id is not one a chat may have ("bad chat id").
inline constexpr base::ErrorKind kBadChatID{"bad chat id"};
// The file is JSON but not the chat its name promises, or it has no items ("broken chat file").
inline constexpr base::ErrorKind kBrokenChatFile{"broken chat file"};

// The chat files: one `<id>.json` per chat in one folder. It keeps nothing between calls but
// the folder and logs nothing; every failure goes back to the caller.
//
// THREAD SAFETY: none of its own. The chat manager calls it only under its lock, so two saves
// of one chat never overlap.
class store {
 public:
  explicit store(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  // The file of a chat id.
  std::string path(std::string_view id) const;

  // The chat of that id. Fails with kBadChatID for an id outside the pattern, with the read's
  // error (fsx::kNotExist for an absent file) or the decoder's, and with kBrokenChatFile when
  // the file names another id or has no `items`. A `have` outside 0 and the number of items is
  // brought into that range.
  [[nodiscard]] base::Result<Chat> load(std::string_view id) const;

  // Writes the chat's file whole: the folder is made (0700) when missing, the text goes to
  // `<id>.json.tmp` (0600), is flushed to disk and renamed over `<id>.json`, so the file is
  // always the old chat or the new one. Fails with kBadChatID for an id outside the pattern.
  [[nodiscard]] base::Status save(const Chat& chat) const;

  // Removes the chat's file; an absent file is no error.
  [[nodiscard]] base::Status remove(std::string_view id) const;

  // Calls `fn` with each readable chat of the folder, one at a time and in the order of the
  // file names, so a folder of many large chats never sits in memory at once; answers the
  // names (with `.json`) of the chat files that could not be read. Only regular files named
  // after a valid id with `.json` are read: the temporary files of saves, folders, pipes and
  // anything else are passed by. An unreadable folder (an absent one included) lists nothing.
  std::vector<std::string> all(const std::function<void(Chat&&)>& fn) const;

 private:
  std::string dir_;
};

}  // namespace pelmora::appchat
