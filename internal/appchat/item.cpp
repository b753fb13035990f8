#include "internal/appchat/item.h"

#include <tuple>
#include <utility>

#include "internal/appchat/item_json.h"
#include "internal/appchat/json_size.h"
#include "internal/base/text.h"

namespace pelmora::appchat {

namespace text = base::text;

namespace {

constexpr size_t kUploadText = 50000;
constexpr size_t kUploadName = 100;
constexpr size_t kUploadSummary = 300;

}  // namespace

Item Item::forUpload(std::string_view lang) const {
  Item up;
  up.Kind = Kind;
  up.Text = std::string(text::CutUTF16(Text, kUploadText));
  if (Kind == kUser && Text.empty() && !Attachments.empty()) {
    up.Text = "(" + photosTitle(lang, static_cast<int64_t>(Attachments.size())) + ")";
  }
  up.Name = std::string(text::CutUTF16(Name, kUploadName));
  up.Summary = std::string(text::CutUTF16(Summary, kUploadSummary));
  up.OK = OK;
  up.Code = Code;
  return up;
}

size_t Item::chars() const {
  if (Kind == kUser || Kind == kAssistant) return text::CountUTF16(Text);
  if (Kind == kTool) return text::CountUTF16(Name) + text::CountUTF16(Summary);
  return 0;
}

std::string_view trimSpace(std::string_view s) { return text::TrimChatSpace(s); }

}  // namespace pelmora::appchat

namespace pelmora::base::json {

namespace {

// Reads every member by name, whatever the kind.
struct itemReader : appchat::Item {
  static constexpr auto kJsonFields = std::make_tuple(
      F("kind", &appchat::Item::Kind), F("text", &appchat::Item::Text),
      F("name", &appchat::Item::Name), F("summary", &appchat::Item::Summary),
      F("ok", &appchat::Item::OK), F("code", &appchat::Item::Code),
      F("detail", &appchat::Item::Detail), F("attachments", &appchat::Item::Attachments));
};

}  // namespace

void Codec<appchat::Item>::Write(Writer& w, const appchat::Item& item) {
  std::string text;
  appchat::JsonOut out(text);
  appchat::writeItem(out, item);
  w.Raw(text);
}

Status Codec<appchat::Item>::Read(const Value& v, appchat::Item& out) {
  itemReader r;
  static_cast<appchat::Item&>(r) = std::move(out);
  Status st = DecodeValue(v, r);
  out = std::move(static_cast<appchat::Item&>(r));
  return st;
}

}  // namespace pelmora::base::json
