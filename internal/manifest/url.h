#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/consts/trust.h"

namespace pelmora::manifest {

struct Resolved {
  std::string text;  // the address as text (an IPv6 host is written out in full)
  consts::URL url;   // its parts, the host as written in `base` or `ref`
};

// RFC 3986 reference resolution of `ref` against the absolute address `base`: an absolute
// reference stays (dot segments removed), a path is taken from the base's root, and so on.
// Fails when either does not parse ("parse \"<text>\": ...") or `base` is not absolute.
base::Result<Resolved> ResolveReference(std::string_view base, std::string_view ref);

}  // namespace pelmora::manifest
