#pragma once

#include <string_view>

namespace pelmora::appchat {

// Whether a chat or run id that came from the service or the page may be used: 1 to 64 of
// [A-Za-z0-9_-]. Ids are also file names, so nothing else may pass.
bool ValidID(std::string_view id);

}  // namespace pelmora::appchat
