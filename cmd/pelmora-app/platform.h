#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/consts/consts.h"

namespace pelmora::cmd {

// The running executable's absolute path with links resolved; empty when the system cannot say.
std::string selfExe();

// Whether a window can open for a process with this environment. Always on macOS; on the Linux
// layer only with a display named in it (X11 or Wayland): without one the shell cannot start.
bool windowPossible(const std::function<std::string(const std::string&)>& getenv);

// The fixed address of the system's notification settings.
inline constexpr std::string_view kNotifySettings =
    "x-apple.systempreferences:com.apple.Notifications-Settings.extension";

// Opens an http or https address in the person's default browser, or the notification settings
// at their one fixed address, through `open` and waits for it. Any other text is refused: the
// address comes from the service or the page and must never become an option or a file path for
// `open`.
base::Status openBrowser(std::string_view goos, const consts::SystemTools& tools,
                         const std::string& address);

}  // namespace pelmora::cmd
