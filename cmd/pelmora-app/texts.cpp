#include "cmd/pelmora-app/texts.h"

#include <algorithm>
#include <array>

namespace pelmora::cmd {
namespace {

struct Entry {
  std::string_view key;
  std::string_view ko;
  std::string_view en;
};

// Sorted by key for binary search.
constexpr auto kTexts = std::to_array<Entry>({
    {"desktopAllowInWindow",
     "이 컴퓨터에서는 Pelmora 창에서 컴퓨터 조작을 켜요. Pelmora 를 열어 준비 화면에서 「허용」을 "
     "누르거나, 메뉴 막대 · 알림 영역의 Pelmora 메뉴에서 「컴퓨터 조작」을 켜 주세요. 아무것도 "
     "바꾸지 않았어요.",
     "On this computer, computer control is turned on in the Pelmora window. Open Pelmora and "
     "press \"Allow\" on the setup screen, or turn on \"Computer control\" in the Pelmora menu in "
     "the menu bar or notification area. Nothing was changed."},
    {"desktopAllowNoDisplay",
     "여기에는 화면이 없어서 (DISPLAY 가 비어 있어요) 컴퓨터 조작을 켜는 Pelmora 창을 열 수 "
     "없어요. 아무것도 바꾸지 않았어요.",
     "There is no display here (DISPLAY is not set), so the Pelmora window, where computer "
     "control is turned on, cannot open. Nothing was changed."},
    {"desktopConnected", "이 컴퓨터를 연결했습니다", "Agents can now control this computer"},
    {"desktopDeniedWindow",
     "컴퓨터 조작을 껐어요. 다시 켜려면 Pelmora 창의 준비 화면이나 메뉴의 「컴퓨터 조작」에서 켜 "
     "주세요.",
     "Computer control is off. To turn it back on, use the Pelmora window's setup screen or "
     "Computer control in the Pelmora menu."},
    {"desktopNotPaired", "먼저 이 컴퓨터를 연결해 주세요: pelmora-app pair",
     "Connect this computer first: pelmora-app pair"},
    {"desktopNotRunning", "앱이 꺼져 있어요. 다음에 켜질 때부터 적용돼요.",
     "The app isn't running. This applies the next time it starts."},
    {"desktopPermLost",
     "손쉬운 사용이 꺼져서 컴퓨터 조작이 멈췄습니다. Pelmora 를 열어 다시 켜 주세요.",
     "Accessibility was turned off, so computer control has stopped. Open Pelmora to turn it back "
     "on."},
    {"desktopStateNone", "이 판에는 없음", "not in this build"},
    {"desktopStateOffWindow", "꺼짐 (켜려면 Pelmora 창이나 메뉴의 「컴퓨터 조작」)",
     "off (turn it on in the Pelmora window or with \"Computer control\" in its menu)"},
    {"desktopStateOn", "켜짐", "on"},
    {"desktopUnavailable", "이 판에는 컴퓨터 조작이 없어요.",
     "This build has no computer control."},
    {"installFailed", "앱을 설치하지 못했어요. 앱을 다시 열어 주세요.",
     "Couldn't install the app. Open it again."},
    {"no", "아니요", "no"},
    {"pairExpired", "연결 시간이 지났어요. 앱을 다시 열어 주세요.",
     "The connection timed out. Open the app again."},
    {"pairFailed", "연결하지 못했어요. 인터넷을 확인하고 앱을 다시 열어 주세요.",
     "Couldn't connect. Check your internet and open the app again."},
    {"pairLeft",
     "앞 연결에서 남은 파일을 지우지 못했습니다. Pelmora 앱을 끝내고 다시 열어 연결하세요.",
     "Files left from the earlier connection could not be removed. Quit the Pelmora app, open it "
     "again and connect."},
    {"pairOpen", "브라우저에서 이 컴퓨터를 연결해 주세요. 코드: %s",
     "Connect this computer in your browser. Code: %s"},
    {"paired", "이 컴퓨터를 연결했어요.", "This computer is connected."},
    {"recordScreenOff",
     "화면을 녹화하려면 화면 기록에서 Pelmora 를 켜야 합니다. Pelmora 를 열어 켜 주세요.",
     "To record the screen, turn on Pelmora in Screen Recording. Open Pelmora to turn it on."},
    {"runDone", "작업을 마쳤습니다", "Task finished"},
    {"runStopped", "작업이 멈췄습니다", "Task stopped"},
    {"runUntitled", "빠르게 자동화하기", "Quick automation"},
    {"statusAuto", "로그인 때 자동 실행: %s", "Starts at login: %s"},
    {"statusDesktop", "컴퓨터 조작: %s", "Computer control: %s"},
    {"statusPaired", "연결: %s", "Connected: %s"},
    {"statusRunning", "실행 중: %s", "Running: %s"},
    {"statusVersion", "버전: %s", "Version: %s"},
    {"stopped", "앱을 껐어요. 다음 로그인 때 다시 켜져요.",
     "The app is off. It starts again at your next login."},
    {"terminalInWindow",
     "이 컴퓨터에서는 Pelmora 창의 「터미널 명령 실행」 스위치로 켜고 꺼요. 아무것도 바꾸지 "
     "않았어요.",
     "On this computer, use the \"Run terminal commands\" switch in the Pelmora window. Nothing "
     "was changed."},
    {"terminalNotice",
     "에이전트가 이 컴퓨터에서 터미널 명령을 실행할 수 있습니다. 앱 창에서 끌 수 있습니다.",
     "Agents can run terminal commands on this computer. You can turn this off in the app window."},
    {"trayDashboard", "대시보드 열기", "Open dashboard"},
    {"trayDesktop", "컴퓨터 조작", "Computer control"},
    {"trayDesktopPerm", "권한 설정 열기", "Open permission settings"},
    {"trayOffline", "서버에 다시 연결하는 중", "Reconnecting to the server"},
    {"trayOnline", "연결됨", "Connected"},
    {"trayOnlineAs", "연결됨 · %s", "Connected · %s"},
    {"trayOpen", "Pelmora 열기", "Open Pelmora"},
    {"trayQuit", "끝내기", "Quit"},
    {"traySetup", "컴퓨터 조작 준비가 남았습니다", "Computer control setup isn't finished"},
    {"uninstalled", "앱을 지웠어요. 내 평소 Claude Code · Codex 설정은 그대로예요.",
     "The app is gone. Your usual Claude Code and Codex settings are unchanged."},
    {"yes", "예", "yes"},
});

static_assert(std::is_sorted(kTexts.begin(), kTexts.end(),
                             [](const Entry& a, const Entry& b) { return a.key < b.key; }));

std::string_view lookup(std::string_view lang, std::string_view key) {
  auto it = std::lower_bound(kTexts.begin(), kTexts.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it == kTexts.end() || it->key != key) return {};
  return lang == "ko" ? it->ko : it->en;
}

}  // namespace

std::string t(std::string_view lang, std::string_view key) {
  return std::string(lookup(lang, key));
}

std::string t(std::string_view lang, std::string_view key,
              std::initializer_list<std::string_view> values) {
  std::string_view text = lookup(lang, key);
  std::string out;
  out.reserve(text.size());
  auto next = values.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      char verb = text[i + 1];
      if (verb == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (verb == 's') {
        if (next != values.end()) {
          out.append(*next++);
        } else {
          out += "%!s(MISSING)";
        }
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace pelmora::cmd
