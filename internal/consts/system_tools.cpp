#include <string>

#include "internal/consts/consts.h"

namespace pelmora::consts {

SystemTools SystemTools::Under(std::string_view root) {
  auto at = [&](std::string_view path) { return std::string(root) + std::string(path); };
  return SystemTools{
      .osascript = at("/usr/bin/osascript"),
      .open = at("/usr/bin/open"),
      .tccutil = at("/usr/bin/tccutil"),
      .defaults = at("/usr/bin/defaults"),
      .scutil = at("/usr/sbin/scutil"),
      .ioreg = at("/usr/sbin/ioreg"),
      .hdiutil = at("/usr/bin/hdiutil"),
      .ditto = at("/usr/bin/ditto"),
      .xattr = at("/usr/bin/xattr"),
      .codesign = at("/usr/bin/codesign"),
      .launchctl = at("/bin/launchctl"),
      .zsh = at("/bin/zsh"),
  };
}

const SystemTools& Tools() {
  static const SystemTools tools = SystemTools::Under(kSystemRoot);
  return tools;
}

}  // namespace pelmora::consts
