#include "internal/testkit/devservice/posted_call.h"

#include <optional>
#include <tuple>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace pelmora::testkit::devservice_detail {
namespace {

namespace json = base::json;

constexpr std::string_view kDesktopForm = R"({"id":"c1","tool":"desktop_list_apps","args":{}})";
constexpr std::string_view kTerminalForm =
    R"({"id":"t1","args":{"action":"run","command":"uname -a"}})";

// The members the app reads; `args` keeps its text as posted.
struct CallBody {
  std::string id, tool;
  json::Raw args;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("id", &CallBody::id), json::F("tool", &CallBody::tool),
                      json::F("args", &CallBody::args));
};

// A non-empty text member, or nothing.
std::optional<std::string> TextMember(const json::Value& v, std::string_view name) {
  auto m = v.Member(name);
  if (!m || !m->IsString() || m->StringOrEmpty().empty()) return std::nullopt;
  return std::string(m->StringOrEmpty());
}

}  // namespace

base::Result<PostedCall> ReadPostedCall(CallKind kind, std::string_view body) {
  const bool desktop = kind == CallKind::kDesktop;
  const std::string_view form = desktop ? kDesktopForm : kTerminalForm;
  auto refuse = [&](std::string fault) {
    return base::Fail(fault + "; send for example " + std::string(form));
  };
  auto doc = json::Document::Parse(body);
  if (!doc || !doc->Root().IsObject()) return refuse("the body is not a JSON object");
  const json::Value root = doc->Root();

  // Members are matched as the app's reader matches them, without regard to ASCII case.
  std::string stray;
  root.ForEachMember([&](std::string_view name, const json::Value&) {
    bool known = base::text::EqualFoldASCII(name, "id") ||
                 base::text::EqualFoldASCII(name, "args") ||
                 (desktop && base::text::EqualFoldASCII(name, "tool"));
    if (!known && stray.empty()) stray = std::string(name);
  });
  if (!stray.empty()) {
    return refuse("a " + std::string(desktop ? "desktop" : "terminal") + " call has no member `" +
                  stray + "`" + (desktop ? "" : " (the command's own members go in `args`)"));
  }

  if (!TextMember(root, "id")) return refuse("`id` must be a non-empty text");
  if (desktop && !TextMember(root, "tool")) return refuse("`tool` must be a non-empty text");
  auto args = root.Member("args");
  if (args || !desktop) {
    if (!args || !args->IsObject()) return refuse("`args` must be a JSON object");
    if (!desktop && !TextMember(*args, "action")) {
      return refuse("`args` needs an `action` (run, read or stop)");
    }
  }
  auto read = json::Decode<CallBody>(body);
  if (!read) return refuse(read.error().Text());
  return PostedCall{.id = std::move(read->id),
                    .tool = desktop ? std::move(read->tool) : std::string(),
                    .args = std::move(read->args.text)};
}

}  // namespace pelmora::testkit::devservice_detail
