#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/json.h"

namespace pelmora::desktop {

// One item of a tool result: a text, or an image as Base64 data with its MIME type.
struct contentItem {
  std::string type;
  std::string text;
  std::string data;
  std::string mimeType;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("type", &contentItem::type),
                      base::json::F("text", &contentItem::text, base::json::kOmitEmpty),
                      base::json::F("data", &contentItem::data, base::json::kOmitEmpty),
                      base::json::F("mimeType", &contentItem::mimeType, base::json::kOmitEmpty));
};

// The answer of the engine to one `tools/call`.
struct toolResult {
  std::vector<contentItem> content;
  bool isError = false;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("content", &toolResult::content),
                      base::json::F("isError", &toolResult::isError));

  // The JSON object in the text of the first item, member by member (raw JSON by name); none
  // when the first item is not a text or its text is not a JSON object.
  std::optional<std::map<std::string, base::json::Raw>> envelope() const;
  // The `code` and `message` of the envelope's `error` object; both empty when there is no
  // envelope or the member is missing or malformed.
  std::pair<std::string, std::string> errorCode() const;
};

// The engine's structured error inside a failed tool result.
struct engineErrorCheck {
  std::string check;
  std::string status;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("check", &engineErrorCheck::check),
                      base::json::F("status", &engineErrorCheck::status));
};

struct engineErrorDetails {
  std::string cause;
  std::string check;
  std::string effect;
  bool foreground_effect = false;
  std::optional<bool> physical_delivery_started;
  std::vector<engineErrorCheck> checks;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("cause", &engineErrorDetails::cause),
      base::json::F("check", &engineErrorDetails::check),
      base::json::F("effect", &engineErrorDetails::effect),
      base::json::F("foreground_effect", &engineErrorDetails::foreground_effect),
      base::json::F("physical_delivery_started", &engineErrorDetails::physical_delivery_started),
      base::json::F("checks", &engineErrorDetails::checks));
};

struct engineErrorDisposition {
  std::string delivery;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("delivery", &engineErrorDisposition::delivery));
};

struct engineError {
  std::string code;
  engineErrorDetails details;
  engineErrorDisposition disposition;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("code", &engineError::code), base::json::F("details", &engineError::details),
      base::json::F("disposition", &engineError::disposition));
};

// The envelope's `error` of a result marked isError; none when the result is not an error or
// the member is missing or does not decode.
std::optional<engineError> engineErrorOf(const toolResult& r);

}  // namespace pelmora::desktop
