#include "internal/desktop/names.h"

#include <locale.h>
#include <wctype.h>

#include <set>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace pelmora::desktop {

namespace {

namespace text = base::text;

using nameSet = std::set<std::string, std::less<>>;

const nameSet& blockedApps() {
  static const nameSet set = {"system settings",
                              "system preferences",
                              "시스템 설정",
                              "시스템 환경설정",
                              "com.apple.systempreferences",
                              "com.apple.settings",
                              "keychain access",
                              "키체인 접근",
                              "com.apple.keychainaccess",
                              "passwords",
                              "암호",
                              "com.apple.passwords",
                              "settings",
                              "설정",
                              "systemsettings",
                              "ms-settings",
                              "gnome-control-center",
                              "org.gnome.settings",
                              "org.gnome.controlcenter",
                              "systemsettings5",
                              "org.kde.systemsettings",
                              "xfce4-settings-manager",
                              "seahorse",
                              "org.gnome.seahorse.application",
                              "passwords and keys",
                              "암호 및 키",
                              "kwalletmanager",
                              "kwalletmanager5",
                              "org.kde.kwalletmanager",
                              "org.kde.kwalletmanager5",
                              "polkit-gnome-authentication-agent-1",
                              "polkit-kde-authentication-agent-1",
                              "polkit-mate-authentication-agent-1",
                              "lxpolkit",
                              "gnome-shell",
                              "org.gnome.shell",
                              "plasmashell",
                              "org.kde.plasmashell"};
  return set;
}

const nameSet& terminalApps() {
  static const nameSet set = {
      "terminal", "터미널", "iterm", "iterm2", "warp", "ghostty", "alacritty", "kitty", "wezterm",
      "wezterm-gui", "hyper", "tabby", "windows terminal", "windowsterminal", "wt", "powershell",
      "windows powershell", "pwsh", "cmd", "command prompt", "명령 프롬프트", "gnome-terminal",
      "gnome-terminal-server", "konsole", "xterm", "xfce4-terminal", "tilix", "terminator",
      "ptyxis", "kgx", "com.apple.terminal", "com.googlecode.iterm2", "dev.warp.warp-stable",
      "org.alacritty", "co.zeit.hyper", "org.gnome.terminal", "org.gnome.console",
      "org.gnome.ptyxis", "org.kde.konsole",
      // Ghostty, kitty and WezTerm by bundle id.
      "com.mitchellh.ghostty", "net.kovidgoyal.kitty", "com.github.wez.wezterm"};
  return set;
}

const nameSet& promptOwners() {
  static const nameSet set = {"usernotificationcenter", "com.apple.usernotificationcenter"};
  return set;
}

// The UTF-8 locale whose case tables lowerText uses; null when the system has none.
locale_t utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (l == locale_t(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", locale_t(0));
    return l;
  }();
  return loc;
}

std::string_view dropSuffix(std::string_view s, std::string_view suffix) {
  if (s.size() >= 4 && s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

}  // namespace

std::string composeHangul(std::string_view s) {
  constexpr char32_t kL = 0x1100, kLLast = 0x1112, kV = 0x1161, kVLast = 0x1175;
  constexpr char32_t kT = 0x11A7, kTFirst = 0x11A8, kTLast = 0x11C2, kS = 0xAC00;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto l = text::DecodeRune(s, i);
    if (l.rune >= kL && l.rune <= kLLast) {
      auto v = text::DecodeRune(s, i + l.size);
      if (v.rune >= kV && v.rune <= kVLast) {
        size_t used = l.size + v.size;
        char32_t t = 0;
        auto tr = text::DecodeRune(s, i + used);
        if (tr.rune >= kTFirst && tr.rune <= kTLast) {
          t = tr.rune - kT;
          used += tr.size;
        }
        text::AppendRune(out, kS + (l.rune - kL) * 588 + (v.rune - kV) * 28 + t);
        i += used;
        continue;
      }
    }
    out.append(s.substr(i, l.size));
    i += l.size;
  }
  return out;
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = text::DecodeRune(s, i);
    if (r < 0x80) {
      out.push_back(text::ToLowerASCII(static_cast<char>(r)));
    } else if (loc == locale_t(0) || (r == text::kReplacementChar && n == 1)) {
      out.append(s.substr(i, n));  // invalid bytes are kept as they are
    } else {
      text::AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)));
    }
    i += n;
  }
  return out;
}

std::string normName(std::string_view name) {
  std::string lower = lowerText(text::TrimSpace(composeHangul(name)));
  std::string_view s = dropSuffix(dropSuffix(lower, ".app"), ".exe");
  return std::string(text::TrimSpace(s));
}

std::string normTitle(std::string_view title) {
  std::string composed = composeHangul(title);
  std::string quoted;
  quoted.reserve(composed.size());
  for (size_t i = 0; i < composed.size();) {
    auto [r, n] = text::DecodeRune(composed, i);
    if (r == U'\u2019' || r == U'\u2018' || r == U'\u02BC' || r == U'`') {
      quoted.push_back('\'');
    } else {
      quoted.append(composed, i, n);
    }
    i += n;
  }
  std::string s = lowerText(text::CollapseSpace(quoted));
  for (;;) {
    std::string_view v = s;
    if (v.ends_with("\u2026")) v.remove_suffix(3);
    if (v.ends_with("...")) v.remove_suffix(3);
    v = text::TrimSpace(v);
    if (v.size() == s.size()) break;
    s = std::string(v);
  }
  return s;
}

bool blockedApp(std::string_view name) {
  std::string n = normName(name);
  if (n.empty()) return false;
  return blockedApps().contains(n) || n.starts_with("pelmora") || n.starts_with("com.pelmora") ||
         n.starts_with("agent-desktop") || n.find("immersivecontrolpanel") != std::string::npos;
}

bool terminalApp(std::string_view name) {
  std::string n = normName(name);
  if (n.empty()) return false;
  return terminalApps().contains(n) || n.find("microsoft.windowsterminal") != std::string::npos;
}

bool blocked(std::string_view name, bool terminalOn) {
  return blockedApp(name) || (!terminalOn && terminalApp(name));
}

bool promptOwner(std::string_view name) { return promptOwners().contains(normName(name)); }

std::string snapshotOf(std::string_view ref) {
  if (!ref.starts_with('@')) return {};
  ref.remove_prefix(1);
  size_t colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == ref.size()) return {};
  return std::string(ref.substr(0, colon));
}

std::optional<std::string> rawString(std::string_view raw) {
  if (raw.empty()) return std::string();
  if (!text::TrimSpace(raw).starts_with('"')) return std::nullopt;
  auto s = base::json::Decode<std::string>(raw);
  if (!s) return std::nullopt;
  return std::move(*s);
}

}  // namespace pelmora::desktop
