#pragma once

#include <span>
#include <string>

#include "internal/base/error.h"

namespace pelmora::base {

// Fills `out` from the operating system's secure generator (OpenSSL's RAND_bytes).
// Thread-safe.
Status RandomBytes(std::span<unsigned char> out);

// A new identifier: 16 secure random bytes as unpadded URL-safe Base64, 22 characters of
// [A-Za-z0-9_-] (chat ids, run ids, upload request ids). A generator that cannot deliver ends
// the process: nothing sound can continue without it. Thread-safe.
std::string NewID();

}  // namespace pelmora::base
