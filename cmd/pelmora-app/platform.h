#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/consts/consts.h"

namespace pelmora::cmd {

// The running executable's absolute path with links resolved; empty when the system cannot say.
std::string selfExe();

// Opens an http or https address in the person's default browser through `open` and waits for
// it. Any other text is refused: the address comes from the service and must never become an
// option or a file path for `open`.
base::Status openBrowser(std::string_view goos, const consts::SystemTools& tools,
                         const std::string& address);

}  // namespace pelmora::cmd
