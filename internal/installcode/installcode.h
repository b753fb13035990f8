#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/consts/consts.h"

// The invite code an installer disk image may carry at the end of its file name
// ("Pelmora-K7QX-4M2P.dmg"), found among the disk images attached to the system.
namespace pelmora::installcode {

// How long `hdiutil info -plist` may take; at the limit it is killed and its output given up
// at most a second later.
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(3);

// The code at the end of a file name: a dash, four code symbols, a dash and four more, before
// an optional .app, .dmg or .exe and an optional copy number such as " (1)". Code symbols are
// A-Z without I and O and the digits 2-9, in either case; the code is answered in upper case
// ("K7QX-4M2P"). nullopt when the name carries none.
std::optional<std::string> FromName(std::string_view name);

// The code of the attached images listed by `hdiutil info -plist`: the one code all images
// with a code agree on, else the one code of those mounted where the executable `exe` lies.
// nullopt when the list cannot be read or no single code stands out.
std::optional<std::string> FromHdiutil(std::string_view plist, std::string_view exe);

// Asks hdiutil for the attached images and answers FromHdiutil of its list. `exe` is the
// running executable, absolute with links resolved ("" when unknown). Only darwin has
// installer images; other systems have no code. Never fails: a missing, failing or hung
// hdiutil means no code. `timeout` zero means kDefaultTimeout.
std::optional<std::string> Find(std::string_view goos, std::string_view exe,
                                const consts::SystemTools& tools = consts::Tools(),
                                base::Duration timeout = {});

}  // namespace pelmora::installcode
