#pragma once

#include <optional>
#include <string_view>

// Window classes of X11 applications, as the layers that stand in for the macOS window server
// name their owners.
namespace pelmora::wmclass {

// The bundle identifier of the application a window belongs to, from the class of the window
// (the second text of its WM_CLASS); nullopt for a class the table does not hold. Exact,
// case-sensitive.
std::optional<std::string_view> BundleID(std::string_view windowClass);

}  // namespace pelmora::wmclass
