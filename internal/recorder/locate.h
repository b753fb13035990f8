#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pelmora::recorder {

// The recording helper `pelmora-rec` in the bundle's Contents/Helpers (the folder beside the one
// holding the executable), when it is a regular file; only macOS has it.
base::Result<std::string> Locate(std::string_view goos, std::string_view exe);

// Where recordings go: Movies/Pelmora in the home folder (the process's home when empty);
// empty when no home folder is known.
std::string DefaultDir(std::string_view home);

}  // namespace pelmora::recorder
