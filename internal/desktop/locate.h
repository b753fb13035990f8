#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pelmora::desktop {

// No automation engine for this computer.
inline constexpr base::ErrorKind errNoEngine{"이 컴퓨터용 조작 엔진이 없습니다"};

// The automation engine shipped in the bundle: `agent-desktop` in Contents/Helpers, two folders
// above the executable, when it is a regular file (links followed). Only macOS has it; the
// extraction folder is not used there.
base::Result<std::string> Locate(std::string_view goos, std::string_view exe,
                                 std::string_view extractDir);

// Computer control can run: macOS with the automation engine in the bundle.
bool Available(std::string_view goos, std::string_view exe);

}  // namespace pelmora::desktop
