// Types keys into the app's window for bench/window_run.sh, as a person at the keyboard would:
//   window_keys TITLE KEY...
// KEY is an X key name ("Tab", "Return"), with "ctrl+" in front to hold Control. Fails when no
// window of that title is on $DISPLAY.
#include <cstdio>
#include <string_view>

#include "cmd/pelmora-app/window/x11_windows_test.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: window_keys TITLE KEY...\n");
    return 2;
  }
  auto wins = pelmora::cmd::windowsTitled(argv[1]);
  if (wins.empty()) {
    std::fprintf(stderr, "no window titled %s\n", argv[1]);
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    std::string_view key = argv[i];
    const bool ctrl = key.starts_with("ctrl+");
    if (ctrl) key.remove_prefix(5);
    if (!pelmora::cmd::sendKey(wins[0].id, std::string(key).c_str(), ctrl)) {
      std::fprintf(stderr, "cannot type %s\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
