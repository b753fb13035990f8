#pragma once

#include <string>

#include "internal/base/error.h"

// The access token file `app-token` in the app folder: the token and one line feed, mode 0600,
// only ever replaced whole or removed. Being paired means holding a non-empty token there.
// The token is opaque: never parsed, logged or shown, and no error text here contains it.
namespace pelmora::link {

// Stores the token: makes the folder and its parents (0700 where missing), writes the token and
// a line feed to `app-token.tmp` (mode exactly 0600, replacing an earlier temporary file) and
// renames it over `app-token` in one step. After a failure no temporary file remains and an
// existing token is untouched.
[[nodiscard]] base::Status SaveToken(const std::string& dir, const std::string& token);

// The token without surrounding white space; empty when the file is missing or unreadable.
std::string LoadToken(const std::string& dir);

// True only when nothing named `app-token` exists in the folder (an empty or unreadable file,
// or a link of that name, counts as present).
bool TokenGone(const std::string& dir);

// Removes `app-token`; a missing file is no error.
[[nodiscard]] base::Status ClearToken(const std::string& dir);

}  // namespace pelmora::link
