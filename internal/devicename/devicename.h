#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/consts/consts.h"

// The name this computer goes by in the person's device list: the computer name set in the
// system settings, else the host name.
namespace pelmora::devicename {

// What the system says about the computer's names; each empty when it cannot be read.
struct Facts {
  std::string computer_name;  // `scutil --get ComputerName`, white space trimmed
  std::string host_name;      // the system's host name, as it is
};

// How long `scutil` may take before it is killed and the computer name counts as unreadable.
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);

// Reads both names afresh. `timeout` zero means kDefaultTimeout, so a hung system program
// cannot stall start-up.
Facts Read(const consts::SystemTools& tools = consts::Tools(), base::Duration timeout = {});

// The device name, possibly empty: on darwin the cleaned computer name, else the cleaned host
// name without a ".local" ending. Other systems are not served by this build and get "".
std::string Pick(std::string_view goos, const Facts& facts);

}  // namespace pelmora::devicename
