#pragma once

#include <string_view>

namespace pelmora::apply {

// Orders two dotted versions: -1 when a is older than b, 0 when equal, 1 when newer. Parts are
// compared from the left as signed decimal numbers; a missing part, or one that is not a number,
// counts as 0. Knows no special versions: callers treat "" and "dev" as unknown.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace pelmora::apply
