#pragma once

#include <string>
#include <string_view>

#include "cmd/pelmora-app/deps.h"

namespace pelmora::cmd {

// True when this build's version is greater than the installed copy's (both real versions).
bool newerThanInstalled(std::string_view goos, std::string_view home, const Getenv& getenv,
                        const std::string& appDir, const std::string& exe);

}  // namespace pelmora::cmd
