#pragma once

#include <string>

#include "cmd/pelmora-app/deps.h"

namespace pelmora::cmd {

// The marker by which `deny` tells a running copy to read the consent record again.
inline constexpr std::string_view kConsentMarker = "desktop-consent-changed";

// The commands `allow` (allow true) and `deny` (allow false): on this computer computer control
// is switched on in the window, so `allow` only says so; `deny` writes the consent record and,
// when a copy runs, leaves it the marker. Answers the exit code.
int setConsentCmd(deps& d, bool allow);
// The command `terminal on|off`: the switch is in the window; says so and ends with 1.
int setTerminalCmd(deps& d, bool on);
// Removes the marker; true when it was there and is gone now.
bool takeConsentChange(const std::string& dir);
// The computer-control line of `status`.
std::string desktopStatus(deps& d);

}  // namespace pelmora::cmd
