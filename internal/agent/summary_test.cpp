#include "internal/agent/summary.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmora::agent {
namespace {

namespace json = base::json;

std::string summarize(std::string_view name, std::string_view args, std::string_view lang) {
  auto doc = json::Document::Parse(args);
  EXPECT_TRUE(doc) << args;
  json::Value root = doc->Root();
  return toolSummary(name, &root, lang);
}

struct Case {
  std::string tool;
  std::string args;
  std::string ko;
  std::string en;
};

// Every row of both tables, in both languages.
TEST(ToolSummary, EveryRowInKoreanAndEnglish) {
  const std::string label41(41, 'L');
  const Case cases[] = {
      // The app tool.
      {"pelmora_app", R"({"engine":"claude","action":"status"})", "Claude Code 상태 확인 중",
       "Checking Claude Code"},
      {"pelmora_app", R"({"engine":"codex","action":" update "})", "Codex 업데이트 중",
       "Updating Codex"},
      {"pelmora_app", R"({"engine":"gemini","action":"update"})", "pelmora_app", "pelmora_app"},
      {"pelmora_app", R"({"engine":"Codex","action":"update"})", "pelmora_app", "pelmora_app"},
      {"pelmora_app", R"({"engine":"codex","action":"install"})", "pelmora_app", "pelmora_app"},
      {"pelmora_app", R"({})", "pelmora_app", "pelmora_app"},
      // Browser tools.
      {"chrome_history", R"({})", "방문 기록 찾는 중", "Searching history"},
      {"chrome_computer", R"({"action":"left_click","label":"Save"})", "버튼 누름: Save",
       "Clicked: Save"},
      {"chrome_computer", R"({"action":" double_click ","label":"Save"})", "버튼 누름: Save",
       "Clicked: Save"},
      {"chrome_computer", R"({"action":"click"})", "누르는 중", "Clicking"},
      {"chrome_computer", R"({"action":"click","label":"   "})", "누르는 중", "Clicking"},
      {"chrome_computer", R"({"action":"scroll"})", "스크롤", "Scrolling"},
      {"chrome_computer", R"({"action":"scroll_to"})", "스크롤", "Scrolling"},
      {"chrome_computer", R"({"action":"key"})", "키 입력", "Pressing keys"},
      {"chrome_computer", R"({"action":"type"})", "키 입력", "Pressing keys"},
      {"chrome_computer", R"({"action":"Key"})", "화면 조작", "Using the page"},
      {"chrome_computer", R"({"action":"hover"})", "마우스 올림", "Hovering"},
      {"chrome_computer", R"({"action":"wait"})", "기다리는 중", "Waiting"},
      {"chrome_computer", R"({"action":"screenshot"})", "화면 찍는 중", "Taking a screenshot"},
      {"chrome_computer", R"({"action":"drag"})", "화면 조작", "Using the page"},
      {"chrome_computer", R"({})", "화면 조작", "Using the page"},
      {"chrome_keyboard", R"({})", "키 입력", "Pressing keys"},
      {"chrome_navigate", R"({})", "페이지 새로 고치는 중", "Reloading the page"},
      {"chrome_navigate", R"({"url":""})", "페이지 새로 고치는 중", "Reloading the page"},
      {"chrome_navigate", R"({"url":"https://shop.example.com:8443/cart?x=1"})",
       "shop.example.com:8443 여는 중", "Opening shop.example.com:8443"},
      {"chrome_navigate", R"({"url":"https://example.com/a"})", "example.com 여는 중",
       "Opening example.com"},
      {"chrome_navigate", R"({"url":"cart"})", "cart 여는 중", "Opening cart"},
      {"chrome_navigate", R"({"url":")" + std::string(61, 'a') + R"("})",
       std::string(60, 'a') + "… 여는 중", "Opening " + std::string(60, 'a') + "…"},
      {"chrome_read_page", R"({})", "페이지 살펴보는 중", "Looking over the page"},
      {"chrome_close_tabs", R"({})", "탭 닫는 중", "Closing tabs"},
      {"chrome_screenshot", R"({})", "화면 찍는 중", "Taking a screenshot"},
      {"chrome_switch_tab", R"({})", "탭 옮기는 중", "Switching tabs"},
      {"chrome_upload_file", R"({"attachments":["img-1","img-2"]})", "사진 2장 올리는 중",
       "Uploading 2 images"},
      {"chrome_upload_file", R"({"attachments":["img-1"]})", "사진 1장 올리는 중",
       "Uploading 1 image"},
      {"chrome_upload_file", R"({})", "사진 0장 올리는 중", "Uploading 0 images"},
      {"chrome_upload_file", R"({"attachments":"img-1"})", "사진 0장 올리는 중",
       "Uploading 0 images"},
      {"chrome_upload_file", R"({"attachments":{"a":1,"b":2}})", "사진 0장 올리는 중",
       "Uploading 0 images"},
      {"chrome_handle_dialog", R"({})", "알림 창 처리", "Handling a dialog"},
      {"chrome_list_browsers", R"({})", "브라우저 목록 보는 중", "Checking browsers"},
      {"chrome_click_element", R"({"label":" Buy now "})", "버튼 누름: Buy now",
       "Clicked: Buy now"},
      {"chrome_click_element", R"({})", "누르는 중", "Clicking"},
      {"get_windows_and_tabs", R"({})", "열린 탭 보는 중", "Checking open tabs"},
      {"chrome_fill_or_select", R"({"label":"E-mail"})", "입력: E-mail", "Filling in: E-mail"},
      {"chrome_fill_or_select", R"({"label":42})", "입력하는 중", "Filling in"},
      {"chrome_select_browser", R"j({"browser":"Chrome (work)"})j", "브라우저 고름: Chrome (work)",
       "Switching to Chrome (work)"},
      {"chrome_select_browser", R"({})", "브라우저 고르는 중", "Picking a browser"},
      {"chrome_bookmark_search", R"({})", "북마크 찾는 중", "Searching bookmarks"},
      {"chrome_get_web_content", R"({})", "페이지 읽는 중", "Reading the page"},
      // Computer tools.
      {"desktop_act", R"({"action":"type","label":"Name"})", "입력: Name", "Filling in: Name"},
      {"desktop_act", R"({"action":"clear","label":"Name"})", "입력: Name", "Filling in: Name"},
      {"desktop_act", R"({"action":"set_value"})", "입력하는 중", "Filling in"},
      {"desktop_act", R"({"action":"press","label":"Name"})", "키 입력", "Pressing keys"},
      {"desktop_act", R"({"action":"check","label":"Agree"})", "고름: Agree", "Chose: Agree"},
      {"desktop_act", R"({"action":"uncheck","label":"Agree"})", "고름: Agree", "Chose: Agree"},
      {"desktop_act", R"({"action":"select","label":"Size"})", "고름: Size", "Chose: Size"},
      {"desktop_act", R"({"action":"toggle"})", "고르는 중", "Choosing"},
      {"desktop_act", R"({"action":"click","label":"OK"})", "버튼 누름: OK", "Clicked: OK"},
      {"desktop_act", R"({"action":"double_click"})", "누르는 중", "Clicking"},
      {"desktop_act", R"({"action":"right_click","label":"OK"})", "앱 조작", "Using the app"},
      {"desktop_act", R"({"action":"expand"})", "펼치는 중", "Expanding"},
      {"desktop_act", R"({"action":"collapse"})", "접는 중", "Collapsing"},
      {"desktop_act", R"({"action":"scroll"})", "스크롤", "Scrolling"},
      {"desktop_act", R"({"action":"scroll_to"})", "스크롤", "Scrolling"},
      {"desktop_act", R"({})", "앱 조작", "Using the app"},
      {"desktop_app", R"({"action":"launch","app":"Numbers"})", "Numbers 여는 중",
       "Opening Numbers"},
      {"desktop_app", R"({"action":"launch"})", "앱 여는 중", "Opening an app"},
      {"desktop_app", R"({"action":"windows","app":"Mail"})", "Mail 창 보는 중",
       "Checking windows of Mail"},
      {"desktop_app", R"({"action":"windows"})", "창 보는 중", "Checking windows"},
      {"desktop_app", R"({"action":"close","app":"Mail"})", "Mail 닫는 중", "Closing Mail"},
      {"desktop_app", R"({"action":"close"})", "앱 닫는 중", "Closing an app"},
      {"desktop_app", R"({"action":"activate","app":"Safari"})", "Safari 앞으로 가져오는 중",
       "Bringing up Safari"},
      {"desktop_app", R"({"action":"activate"})", "앱 앞으로 가져오는 중", "Bringing up an app"},
      {"desktop_get", R"({})", "확인하는 중", "Checking"},
      {"desktop_find", R"({"app":"Finder"})", "Finder 에서 찾는 중", "Finding in Finder"},
      {"desktop_find", R"({})", "찾는 중", "Finding"},
      {"desktop_list", R"({"computer":"mac-1"})", "열린 앱 보는 중", "Checking open apps"},
      {"desktop_list", R"({"computer":""})", "컴퓨터 목록 보는 중", "Checking computers"},
      {"desktop_list", R"({"computer":7})", "컴퓨터 목록 보는 중", "Checking computers"},
      {"desktop_wait", R"({})", "기다리는 중", "Waiting"},
      {"desktop_snapshot", R"({"app":"Numbers"})", "Numbers 읽는 중", "Reading Numbers"},
      {"desktop_snapshot", R"({})", "창 읽는 중", "Reading the window"},
      {"desktop_screenshot", R"({"app":"Numbers"})", "Numbers 화면 찍는 중",
       "Taking a picture of Numbers"},
      {"desktop_screenshot", R"({})", "화면 찍는 중", "Taking a picture"},
      // Unknown tools keep their shown name.
      {"future_tool", R"({"label":"x"})", "future_tool", "future_tool"},
      {"", R"({})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    EXPECT_EQ(summarize(c.tool, c.args, "ko"), c.ko);
    EXPECT_EQ(summarize(c.tool, c.args, "en"), c.en);
  }
}

TEST(ToolSummary, AnyLanguageButEnglishIsKorean) {
  for (std::string_view lang : {"", "ko", "ja", "EN", "en-US"}) {
    EXPECT_EQ(summarize("chrome_history", "{}", lang), "방문 기록 찾는 중") << lang;
  }
  EXPECT_EQ(summarize("chrome_history", "{}", "en"), "Searching history");
}

TEST(ToolSummary, LabelsAppsAndBrowsersAreTrimmedAndCutAfterFortyCharacters) {
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "가";  // 40 characters, 120 bytes
  EXPECT_EQ(summarize("chrome_click_element", R"({"label":")" + forty + R"("})", "en"),
            "Clicked: " + forty);
  EXPECT_EQ(summarize("chrome_click_element", R"({"label":"  )" + forty + R"(나 "})", "en"),
            "Clicked: " + forty + "…");
  EXPECT_EQ(summarize("desktop_snapshot", R"({"app":")" + forty + R"(x"})", "ko"),
            forty + "… 읽는 중");
  EXPECT_EQ(
      summarize("chrome_select_browser", R"({"browser":")" + std::string(41, 'b') + R"("})", "en"),
      "Switching to " + std::string(40, 'b') + "…");
  // Only text counts; names are matched exactly, and the last of equal names wins.
  EXPECT_EQ(summarize("chrome_click_element", R"({"label":12.5})", "en"), "Clicking");
  EXPECT_EQ(summarize("chrome_click_element", R"({"Label":"Save"})", "en"), "Clicking");
  EXPECT_EQ(summarize("chrome_click_element", R"({"label":"A","label":"B"})", "en"), "Clicked: B");
}

TEST(ToolSummary, ArgumentsThatAreNoObjectReadAsEmpty) {
  EXPECT_EQ(toolSummary("chrome_navigate", nullptr, "en"), "Reloading the page");
  EXPECT_EQ(summarize("desktop_app", R"(["launch"])", "en"), "Bringing up an app");
  EXPECT_EQ(summarize("chrome_computer", R"("click")", "ko"), "화면 조작");
}

TEST(DesktopSummary, SaysWhetherItKnowsTheTool) {
  auto [phrase, known] = desktopSummary("desktop_get", nullptr, false, "");
  EXPECT_TRUE(known);
  EXPECT_EQ(phrase, "Checking");
  auto doc = json::Document::Parse(R"({"action":"click"})");
  json::Value args = doc->Root();
  EXPECT_EQ(desktopSummary("desktop_act", &args, true, "확인"),
            (std::pair<std::string, bool>("버튼 누름: 확인", true)));
  EXPECT_FALSE(desktopSummary("chrome_history", &args, true, "").second);
  EXPECT_FALSE(desktopSummary("desktop_", &args, true, "").second);
}

TEST(HostOf, HostWithPortOrTheTextCut) {
  const std::string sixty(60, 'w');
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/path?q=1#f", "example.com"},
      {"http://localhost:3000/", "localhost:3000"},
      {"https://user:secret@example.com:8080/x", "example.com:8080"},
      {"http://[::1]:8080/x", "[::1]:8080"},
      {"https://[2001:db8::1]/", "[2001:db8::1]"},
      {"//cdn.example.com/lib.js", "cdn.example.com"},
      {"https://Example.COM", "Example.COM"},
      {"example.com/path", "example.com/path"},
      {"search", "search"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"file:///tmp/a.html", "file:///tmp/a.html"},
      {"", ""},
      {sixty, sixty},
      {sixty + "x", sixty + "…"},
      {"http://a b/", "http://a b/"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(hostOf(url), want) << url;
  // Characters, not bytes.
  std::string korean;
  for (int i = 0; i < 61; ++i) korean += "한";
  EXPECT_EQ(hostOf(korean), korean.substr(0, 180) + "…");
}

}  // namespace
}  // namespace pelmora::agent
