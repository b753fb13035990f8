#include "internal/appchat/store.h"

#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "internal/appchat/ids.h"
#include "internal/fsx/fsx.h"

namespace pelmora::appchat {

namespace json = base::json;

namespace {

constexpr std::string_view kSuffix = ".json";
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// A chat grows with every run without a cap on the file (its texts are measured in units and
// may be written at up to six bytes a unit), so any limit on reading could refuse a chat this
// app wrote itself. The folder is the person's own and only this app writes it.
constexpr size_t kReadLimit = std::numeric_limits<size_t>::max();

// The chat file as read: `items` is optional so that an absent or null list shows.
struct chatFile : Chat {
  std::optional<std::vector<Item>> ItemsRead;

  static constexpr auto kJsonFields =
      std::make_tuple(json::F("id", &Chat::ID), json::F("engine", &Chat::Engine),
                      json::F("model", &Chat::Model), json::F("title", &Chat::Title),
                      json::F("session", &Chat::Session), json::F("items", &chatFile::ItemsRead),
                      json::F("created", &Chat::Created), json::F("updated", &Chat::Updated),
                      json::F("have", &Chat::Have), json::F("stopped", &Chat::Stopped));
};

}  // namespace

std::string store::path(std::string_view id) const {
  return fsx::Join(dir_, std::string(id) + std::string(kSuffix));
}

base::Result<Chat> store::load(std::string_view id) const {
  if (!ValidID(id)) return base::Fail(kBadChatID);
  auto data = fsx::ReadRegularFile(path(id), kReadLimit);
  if (!data) return std::unexpected(std::move(data).error());
  chatFile file;
  if (auto st = json::DecodeInto(*data, file); !st) return std::unexpected(std::move(st).error());
  data = {};  // the text is not needed beside the chat
  if (file.ID != id || !file.ItemsRead) return base::Fail(kBrokenChatFile);
  Chat chat = std::move(static_cast<Chat&>(file));
  chat.Items = std::move(*file.ItemsRead);
  const auto n = static_cast<int64_t>(chat.Items.size());
  if (chat.Have < 0) chat.Have = 0;
  if (chat.Have > n) chat.Have = n;
  return chat;
}

base::Status store::save(const Chat& chat) const {
  if (!ValidID(chat.ID)) return base::Fail(kBadChatID);
  if (auto st = fsx::MkdirAll(dir_, kDirMode); !st) return st;
  const std::string target = path(chat.ID);
  return fsx::WriteFileAtomic(
      target,
      [&chat](fsx::FileSink& sink) {
        encodeChat(chat, [&sink](std::string_view piece) { return sink.Write(piece); });
      },
      kFileMode, target + ".tmp");
}

base::Status store::remove(std::string_view id) const {
  if (!ValidID(id)) return base::Fail(kBadChatID);
  auto st = fsx::Remove(path(id));
  if (!st && st.error().Is(fsx::kNotExist)) return {};
  return st;
}

std::vector<std::string> store::all(const std::function<void(Chat&&)>& fn) const {
  std::vector<std::string> broken;
  auto names = fsx::ReadDirNames(dir_);
  if (!names) return broken;
  for (const std::string& name : *names) {
    if (!name.ends_with(kSuffix)) continue;
    std::string_view id = std::string_view(name).substr(0, name.size() - kSuffix.size());
    if (!ValidID(id)) continue;
    auto regular = fsx::IsRegularFile(fsx::Join(dir_, name));
    if (regular && !*regular) continue;
    auto chat = load(id);
    if (!chat) {
      // Replaced by something else since it was looked at: passed by as above.
      if (chat.error().Is(fsx::kNotRegular)) continue;
      broken.push_back(name);
      continue;
    }
    fn(std::move(*chat));
  }
  return broken;
}

}  // namespace pelmora::appchat
