#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/consts/consts.h"

// The macOS privacy settings the app reaches without reading them itself: the System Settings
// panes of Privacy & Security, and the reset of the app's entry in one privacy list.
namespace pelmora::desktop {

inline constexpr std::string_view kPaneAccessibility = "Privacy_Accessibility";
inline constexpr std::string_view kPaneScreenCapture = "Privacy_ScreenCapture";
// The app's bundle identifier, whose privacy entries a reset clears.
inline constexpr std::string_view kBundleID = "com.pelmora.app";

// What ResetPerm answers when it resets nothing; compared with Is().
inline constexpr base::ErrorKind errResetBad{"bad"};
inline constexpr base::ErrorKind errResetUnsupported{"unsupported"};
inline constexpr base::ErrorKind errResetUnknown{"unknown"};
inline constexpr base::ErrorKind errResetGranted{"granted"};
inline constexpr base::ErrorKind errResetFailed{"failed"};

inline constexpr base::Duration kResetTimeout = std::chrono::seconds(15);
inline constexpr base::Duration kOpenSettingsTimeout = std::chrono::seconds(10);

// The System Settings address of a Privacy & Security pane.
std::string settingsAddress(std::string_view anchor);

// Opens the pane with `open` and the pane's address as its single argument, within 10 s.
base::Status openSettings(const consts::SystemTools& tools, std::string_view anchor);

// Resets the app's entry in the privacy list "Accessibility" or "ScreenCapture" (any other
// name is errResetBad) with `tccutil reset <service> com.pelmora.app`, within 15 s. A failure
// is its error text, ": " and what the command printed (both streams), trimmed.
base::Status ResetTCC(const consts::SystemTools& tools, std::string_view service);

}  // namespace pelmora::desktop
