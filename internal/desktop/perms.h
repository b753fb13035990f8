#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

// The macOS privacy permissions as the automation engine's `permissions` subcommand reports
// them: "granted", "denied", or "unknown" when not read yet or not reported.
namespace pelmora::desktop {

struct permAnswer {
  std::string perm = "unknown";    // Accessibility
  std::string screen = "unknown";  // Screen Recording
};

// Reads the engine's answer: Accessibility "granted" only for exactly "granted", else
// "denied"; Screen Recording "unknown" when its state is empty, "granted" for exactly
// "granted", else "denied". Output that does not decode, or an empty Accessibility state, is
// an error (the words then stay "unknown").
base::Result<permAnswer> parsePerms(std::string_view out);

}  // namespace pelmora::desktop
