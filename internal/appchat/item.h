#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appchat/attach.h"
#include "internal/base/json.h"

namespace pelmora::appchat {

// The kinds of item.
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kAssistant = "assistant";
inline constexpr std::string_view kTool = "tool";
inline constexpr std::string_view kError = "error";

// One entry of a chat's history: a prompt, a reply, a tool step or the error that ended a run.
// Members that do not belong to the kind stay empty.
//
// JSON (json::Codec<Item> below): written per kind, members in this order:
//   user, assistant   kind, text (always, also empty), attachments (only when there are any)
//   tool              kind, name, summary (always), ok (true, false, or null while it runs)
//   error             kind, code (always), detail (only when not empty)
//   any other kind    kind
// Reading takes all eight members whatever the kind; `ok` null or absent stays unset.
struct Item {
  std::string Kind;
  std::string Text;                     // user: the prompt; assistant: the reply
  std::string Name;                     // tool: the shown name, without the tool prefix
  std::string Summary;                  // tool: the short progress phrase
  std::optional<bool> OK;               // tool: unset while the step runs
  std::string Code;                     // error: the run's failure code
  std::string Detail;                   // error: the detail that came with it
  std::vector<AttachMeta> Attachments;  // user: the images sent with the prompt

  bool operator==(const Item&) const = default;

  // The copy that goes into an upload, in the person's language (`ko` or `en`): no detail, no
  // attachments (a prompt of images only gets "(사진 3장)" / "(3 photos)" as its text), text,
  // name and summary cut to 50,000, 100 and 300 UTF-16 units on whole characters.
  Item forUpload(std::string_view lang) const;
  // The size in UTF-16 units: the text of a prompt or reply, name plus summary of a tool step,
  // 0 for any other kind.
  size_t chars() const;
};

// The text without spaces, tabs, line breaks and ideographic spaces at either end (other white
// space stays): prompts and the titles taken from them.
std::string_view trimSpace(std::string_view s);

}  // namespace pelmora::appchat

namespace pelmora::base::json {

template <>
struct Codec<appchat::Item> {
  static void Write(Writer& w, const appchat::Item& item);
  static Status Read(const Value& v, appchat::Item& out);
};

}  // namespace pelmora::base::json
