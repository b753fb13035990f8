#include "internal/desktop/tool_result.h"

#include "internal/base/text.h"

namespace pelmora::desktop {

namespace {

struct codeAndMessage {
  std::string code;
  std::string message;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("code", &codeAndMessage::code),
                      base::json::F("message", &codeAndMessage::message));
};

// The raw `error` member of the envelope; none when either is missing.
std::optional<std::string> errorMember(const toolResult& r) {
  auto env = r.envelope();
  if (!env) return std::nullopt;
  auto it = env->find("error");
  if (it == env->end() || it->second.empty()) return std::nullopt;
  return it->second.text;
}

}  // namespace

std::optional<std::map<std::string, base::json::Raw>> toolResult::envelope() const {
  if (content.empty() || content.front().type != "text") return std::nullopt;
  const std::string& text = content.front().text;
  // Only an object: `null` would decode as an empty map.
  if (!base::text::TrimSpace(text).starts_with('{')) return std::nullopt;
  auto members = base::json::Decode<std::map<std::string, base::json::Raw>>(text);
  if (!members) return std::nullopt;
  return std::move(*members);
}

std::pair<std::string, std::string> toolResult::errorCode() const {
  auto raw = errorMember(*this);
  if (!raw) return {};
  auto cm = base::json::Decode<codeAndMessage>(*raw);
  if (!cm) return {};
  return {std::move(cm->code), std::move(cm->message)};
}

std::optional<engineError> engineErrorOf(const toolResult& r) {
  if (!r.isError) return std::nullopt;
  auto raw = errorMember(r);
  if (!raw) return std::nullopt;
  auto e = base::json::Decode<engineError>(*raw);
  if (!e) return std::nullopt;
  return std::move(*e);
}

}  // namespace pelmora::desktop
