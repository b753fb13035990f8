#pragma once

#include "internal/fsx/fsx.h"

namespace pelmora::state {

// The rename the chat store, the engine configuration writer and the terminal history use for
// whole-file replacement: rename(2), replacing the target in one step.
using fsx::Rename;

}  // namespace pelmora::state
