#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/consts/consts.h"

// The machine id: a fixed-length hash that names this computer to the service across pairings
// and reinstallations, without the hardware UUID ever leaving the computer.
namespace pelmora::machineid {

// The file in the app folder that keeps a random identifier when the hardware UUID is unknown.
inline constexpr std::string_view kInstallIDFile = "install-id";

// How long `ioreg` may take before it is killed and the UUID counts as unreadable.
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);

// Reads the hardware UUID from `ioreg -rd1 -c IOPlatformExpertDevice`. Fails with the command's
// error, or "IOPlatformUUID 없음" when its output names no UUID. `timeout` zero means
// kDefaultTimeout.
base::Result<std::string> Read(const consts::SystemTools& tools = consts::Tools(),
                               base::Duration timeout = {});

// The first `"IOPlatformUUID" = "<value>"` of ioreg's output, its value trimmed; "" when there
// is none.
std::string ParseIoreg(std::string_view text);

// SHA-256 of "pelmora-app:" followed by text, as 64 lower-case hexadecimal digits.
std::string Hash(std::string_view text);

// Answers the hardware UUID (Read, or a stand-in in tests).
using UUIDReader = std::function<base::Result<std::string>()>;

// The machine id: from the hardware UUID when read_uuid is set and answers one; else from the
// install-id file in app_dir, created when it holds nothing usable; else from a random
// identifier for this run only. Never fails.
std::string Get(const std::string& app_dir, const UUIDReader& read_uuid);

}  // namespace pelmora::machineid
