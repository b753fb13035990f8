#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/json.h"

// Image attachments of a prompt: what the page sends, what the chat keeps of each, and the
// small helpers that check them.
namespace pelmora::appchat {

// What a chat keeps of one attachment, on its prompt's item. All members are always written.
struct AttachMeta {
  std::string ID;    // "img-" and 1 to 3 digits, unique within the chat
  std::string Name;  // the file name, cleaned once accepted
  std::string Type;  // the original file's MIME type, lower case once accepted
  int64_t Size = 0;  // the original file's size in bytes
  int64_t Width = 0;
  int64_t Height = 0;

  bool operator==(const AttachMeta&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("id", &AttachMeta::ID), base::json::F("name", &AttachMeta::Name),
      base::json::F("type", &AttachMeta::Type), base::json::F("size", &AttachMeta::Size),
      base::json::F("width", &AttachMeta::Width), base::json::F("height", &AttachMeta::Height));
};

// The image the engine sees: the window's view of the original.
struct AttachView {
  std::string Mime;
  base::json::Bytes Data;  // standard Base64 in JSON

  bool operator==(const AttachView&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(base::json::F("mime", &AttachView::Mime),
                                                      base::json::F("data", &AttachView::Data));
};

// The service's ids of the person's stored original and of its web-sized copy.
struct AttachStored {
  std::string Original;
  std::string Web;

  bool operator==(const AttachStored&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("original", &AttachStored::Original),
                      base::json::F("web", &AttachStored::Web, base::json::kOmitEmpty));
};

// One attachment as the page sends it: the members of AttachMeta, the view and, when the
// service stores the original, its ids.
struct Attach {
  std::string ID;
  std::string Name;
  std::string Type;
  int64_t Size = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  AttachView View;
  std::optional<AttachStored> Stored;

  bool operator==(const Attach&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("id", &Attach::ID), base::json::F("name", &Attach::Name),
      base::json::F("type", &Attach::Type), base::json::F("size", &Attach::Size),
      base::json::F("width", &Attach::Width), base::json::F("height", &Attach::Height),
      base::json::F("view", &Attach::View),
      base::json::F("stored", &Attach::Stored, base::json::kOmitEmpty));
};

// The title of a prompt made only of images: "사진 3장" in Korean, else "1 photo" / "3 photos".
std::string photosTitle(std::string_view lang, int64_t count);

// The image type the first bytes show (JPEG, PNG, GIF, WebP), or empty text.
std::string_view sniff(std::string_view data);

// The file name with control characters, `"`, `\` and DEL dropped, runs of white space made one
// blank (none at either end), "image" when nothing is left, at most 120 UTF-16 units.
std::string cleanAttachName(std::string_view name);

}  // namespace pelmora::appchat
