#include "internal/agent/summary.h"

#include <fmt/format.h>
#include <uriparser/Uri.h>

#include <initializer_list>

#include "internal/base/text.h"

namespace pelmora::agent {
namespace {

namespace json = base::json;
namespace text = base::text;

constexpr std::string_view kEllipsis = "…";

// The member `key` of the arguments: the last member of exactly that name.
std::optional<json::Value> arg(const json::Value* args, std::string_view key) {
  std::optional<json::Value> found;
  if (args == nullptr) return found;
  args->ForEachMember([&](std::string_view k, const json::Value& v) {
    if (k == key) found = v;
  });
  return found;
}

std::string_view str(const json::Value* args, std::string_view key) {
  std::optional<json::Value> v = arg(args, key);
  return v ? v->StringOrEmpty() : std::string_view();
}

// `s` cut after `max` characters, with "…" when something was cut.
std::string cut(std::string_view s, size_t max) {
  std::string_view head = text::CutRunes(s, max);
  std::string out(head);
  if (head.size() < s.size()) out += kEllipsis;
  return out;
}

// A label, app or browser member as shown: trimmed, at most 40 characters and "…".
std::string shown(const json::Value* args, std::string_view key) {
  return cut(text::TrimSpace(str(args, key)), 40);
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  for (std::string_view e : list) {
    if (s == e) return true;
  }
  return false;
}

std::string pick(bool korean, std::string_view ko, std::string_view en) {
  return std::string(korean ? ko : en);
}

// A phrase with a value: Korean prefix + value or English prefix + value.
std::string with(bool korean, std::string_view ko, std::string_view en, std::string_view value) {
  return fmt::format("{}{}", korean ? ko : en, value);
}

// A phrase about an app: "<app> <ko>" in Korean, "<en> <app>" in English.
std::string aboutApp(bool korean, std::string_view app, std::string_view ko, std::string_view en) {
  return korean ? fmt::format("{} {}", app, ko) : fmt::format("{} {}", en, app);
}

std::string appToolSummary(std::string_view name, const json::Value* args, bool korean) {
  std::string_view engine = str(args, "engine");
  std::string_view engineName = engine == "claude"  ? "Claude Code"
                                : engine == "codex" ? "Codex"
                                                    : std::string_view();
  std::string_view action = text::TrimSpace(str(args, "action"));
  if (!engineName.empty() && action == "status") {
    return korean ? fmt::format("{} 상태 확인 중", engineName)
                  : fmt::format("Checking {}", engineName);
  }
  if (!engineName.empty() && action == "update") {
    return korean ? fmt::format("{} 업데이트 중", engineName)
                  : fmt::format("Updating {}", engineName);
  }
  return std::string(name);
}

std::string computerSummary(const json::Value* args, bool korean, std::string_view label) {
  std::string_view action = text::TrimSpace(str(args, "action"));
  if (action.find("click") != std::string_view::npos) {
    if (!label.empty()) return with(korean, "버튼 누름: ", "Clicked: ", label);
    return pick(korean, "누르는 중", "Clicking");
  }
  if (oneOf(action, {"scroll", "scroll_to"})) return pick(korean, "스크롤", "Scrolling");
  if (oneOf(action, {"key", "type"})) return pick(korean, "키 입력", "Pressing keys");
  if (action == "hover") return pick(korean, "마우스 올림", "Hovering");
  if (action == "wait") return pick(korean, "기다리는 중", "Waiting");
  if (action == "screenshot") return pick(korean, "화면 찍는 중", "Taking a screenshot");
  return pick(korean, "화면 조작", "Using the page");
}

std::string uploadSummary(const json::Value* args, bool korean) {
  std::optional<json::Value> list = arg(args, "attachments");
  size_t n = list && list->IsArray() ? list->Size() : 0;
  if (korean) return fmt::format("사진 {}장 올리는 중", n);
  if (n == 1) return "Uploading 1 image";
  return fmt::format("Uploading {} images", n);
}

// The browser and app tools; nullopt for a name this table does not know.
std::optional<std::string> browserSummary(std::string_view name, const json::Value* args,
                                          bool korean, std::string_view label) {
  if (name == "pelmora_app") return appToolSummary(name, args, korean);
  if (name == "chrome_history") return pick(korean, "방문 기록 찾는 중", "Searching history");
  if (name == "chrome_computer") return computerSummary(args, korean, label);
  if (name == "chrome_keyboard") return pick(korean, "키 입력", "Pressing keys");
  if (name == "chrome_navigate") {
    std::string_view url = str(args, "url");
    if (url.empty()) return pick(korean, "페이지 새로 고치는 중", "Reloading the page");
    std::string host = hostOf(url);
    return korean ? fmt::format("{} 여는 중", host) : fmt::format("Opening {}", host);
  }
  if (name == "chrome_read_page")
    return pick(korean, "페이지 살펴보는 중", "Looking over the page");
  if (name == "chrome_close_tabs") return pick(korean, "탭 닫는 중", "Closing tabs");
  if (name == "chrome_screenshot") return pick(korean, "화면 찍는 중", "Taking a screenshot");
  if (name == "chrome_switch_tab") return pick(korean, "탭 옮기는 중", "Switching tabs");
  if (name == "chrome_upload_file") return uploadSummary(args, korean);
  if (name == "chrome_handle_dialog") return pick(korean, "알림 창 처리", "Handling a dialog");
  if (name == "chrome_list_browsers") {
    return pick(korean, "브라우저 목록 보는 중", "Checking browsers");
  }
  if (name == "chrome_click_element") {
    if (!label.empty()) return with(korean, "버튼 누름: ", "Clicked: ", label);
    return pick(korean, "누르는 중", "Clicking");
  }
  if (name == "get_windows_and_tabs") return pick(korean, "열린 탭 보는 중", "Checking open tabs");
  if (name == "chrome_fill_or_select") {
    if (!label.empty()) return with(korean, "입력: ", "Filling in: ", label);
    return pick(korean, "입력하는 중", "Filling in");
  }
  if (name == "chrome_select_browser") {
    std::string browser = shown(args, "browser");
    if (!browser.empty()) return with(korean, "브라우저 고름: ", "Switching to ", browser);
    return pick(korean, "브라우저 고르는 중", "Picking a browser");
  }
  if (name == "chrome_bookmark_search")
    return pick(korean, "북마크 찾는 중", "Searching bookmarks");
  if (name == "chrome_get_web_content") return pick(korean, "페이지 읽는 중", "Reading the page");
  return std::nullopt;
}

std::string actSummary(const json::Value* args, bool korean, std::string_view label) {
  std::string_view action = text::TrimSpace(str(args, "action"));
  if (oneOf(action, {"type", "clear", "set_value"})) {
    if (!label.empty()) return with(korean, "입력: ", "Filling in: ", label);
    return pick(korean, "입력하는 중", "Filling in");
  }
  if (action == "press") return pick(korean, "키 입력", "Pressing keys");
  if (oneOf(action, {"check", "uncheck", "select", "toggle"})) {
    if (!label.empty()) return with(korean, "고름: ", "Chose: ", label);
    return pick(korean, "고르는 중", "Choosing");
  }
  if (oneOf(action, {"click", "double_click"})) {
    if (!label.empty()) return with(korean, "버튼 누름: ", "Clicked: ", label);
    return pick(korean, "누르는 중", "Clicking");
  }
  if (action == "expand") return pick(korean, "펼치는 중", "Expanding");
  if (action == "collapse") return pick(korean, "접는 중", "Collapsing");
  if (oneOf(action, {"scroll", "scroll_to"})) return pick(korean, "스크롤", "Scrolling");
  return pick(korean, "앱 조작", "Using the app");
}

std::string appSummary(const json::Value* args, bool korean) {
  std::string_view action = text::TrimSpace(str(args, "action"));
  std::string app = shown(args, "app");
  bool has = !app.empty();
  if (action == "launch") {
    return has ? aboutApp(korean, app, "여는 중", "Opening")
               : pick(korean, "앱 여는 중", "Opening an app");
  }
  if (action == "windows") {
    return has ? aboutApp(korean, app, "창 보는 중", "Checking windows of")
               : pick(korean, "창 보는 중", "Checking windows");
  }
  if (action == "close") {
    return has ? aboutApp(korean, app, "닫는 중", "Closing")
               : pick(korean, "앱 닫는 중", "Closing an app");
  }
  return has ? aboutApp(korean, app, "앞으로 가져오는 중", "Bringing up")
             : pick(korean, "앱 앞으로 가져오는 중", "Bringing up an app");
}

// The host of a parsed address as the text writes it: an IP literal with its brackets, and
// the port with its colon when the address has one (even an empty one).
std::string_view hostAsWritten(const UriUriA& uri, std::string_view url) {
  const char* begin = uri.hostText.first;
  const char* end = uri.hostText.afterLast;
  if (begin == nullptr || end == nullptr || begin == end) return {};
  if (begin > url.data() && begin[-1] == '[') --begin;
  if (end < url.data() + url.size() && *end == ']') ++end;
  if (uri.portText.first != nullptr && uri.portText.afterLast != nullptr) {
    end = uri.portText.afterLast;
  }
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

}  // namespace

std::string hostOf(std::string_view url) {
  UriUriA uri{};
  const char* errorPos = nullptr;
  if (uriParseSingleUriExA(&uri, url.data(), url.data() + url.size(), &errorPos) == URI_SUCCESS) {
    std::string host(hostAsWritten(uri, url));
    uriFreeUriMembersA(&uri);
    if (!host.empty()) return host;
  }
  return cut(url, 60);
}

std::pair<std::string, bool> desktopSummary(std::string_view name, const json::Value* args,
                                            bool korean, std::string_view label) {
  if (name == "desktop_act") return {actSummary(args, korean, label), true};
  if (name == "desktop_app") return {appSummary(args, korean), true};
  if (name == "desktop_get") return {pick(korean, "확인하는 중", "Checking"), true};
  if (name == "desktop_find") {
    std::string app = shown(args, "app");
    if (!app.empty()) return {aboutApp(korean, app, "에서 찾는 중", "Finding in"), true};
    return {pick(korean, "찾는 중", "Finding"), true};
  }
  if (name == "desktop_list") {
    if (!str(args, "computer").empty())
      return {pick(korean, "열린 앱 보는 중", "Checking open apps"), true};
    return {pick(korean, "컴퓨터 목록 보는 중", "Checking computers"), true};
  }
  if (name == "desktop_wait") return {pick(korean, "기다리는 중", "Waiting"), true};
  if (name == "desktop_snapshot") {
    std::string app = shown(args, "app");
    if (!app.empty()) return {aboutApp(korean, app, "읽는 중", "Reading"), true};
    return {pick(korean, "창 읽는 중", "Reading the window"), true};
  }
  if (name == "desktop_screenshot") {
    std::string app = shown(args, "app");
    if (!app.empty()) return {aboutApp(korean, app, "화면 찍는 중", "Taking a picture of"), true};
    return {pick(korean, "화면 찍는 중", "Taking a picture"), true};
  }
  return {std::string(), false};
}

std::string toolSummary(std::string_view name, const json::Value* args, std::string_view lang) {
  bool korean = lang != "en";
  const json::Value* object = args != nullptr && args->IsObject() ? args : nullptr;
  std::string label = shown(object, "label");
  if (std::optional<std::string> s = browserSummary(name, object, korean, label)) return *s;
  auto [phrase, known] = desktopSummary(name, object, korean, label);
  if (known) return phrase;
  return std::string(name);
}

std::string toolSummary(std::string_view name, const json::Value* args, std::string_view lang,
                        const tokenRuns& token) {
  const std::optional<std::string> hiddenName = token.hide(name);
  const std::string_view shown = hiddenName ? std::string_view(*hiddenName) : name;
  std::optional<std::string> hidden =
      args != nullptr ? hideTokenInJSON(*args, token) : std::nullopt;
  if (!hidden) return toolSummary(shown, args, lang);
  std::string out;
  (void)json::Visit(*hidden, [&](const json::Value& v) -> base::Status {
    out = toolSummary(shown, &v, lang);
    return {};
  });
  return out;
}

std::optional<std::string> toolSummaryOf(std::string_view name,
                                         std::optional<std::string_view> argsText,
                                         std::string_view lang, const tokenRuns& token) {
  if (!argsText) return toolSummary(name, nullptr, lang, token);
  std::optional<std::string> out;
  (void)json::Visit(*argsText, [&](const json::Value& args) -> base::Status {
    out = toolSummary(name, &args, lang, token);
    return {};
  });
  return out;
}

}  // namespace pelmora::agent
