#pragma once

#include "internal/base/error.h"

// The classes of every failure on the update path (the manifest, the download and the release
// checks). Each failure wraps exactly one of them; callers ask base::Is(err, ErrNetwork).
namespace pelmora::manifest {

// Permanent: the address is not allowed, or the answer is not what was expected (status, size,
// signature, format, checksum, archive, code signature). Trying again will not help.
inline constexpr base::ErrorKind ErrVerify{"verify"};
// Passing: the connection failed, the server answered 429 or 500 and above, or reading failed.
// Try again at the next check.
inline constexpr base::ErrorKind ErrNetwork{"network"};
// The download file could not be made.
inline constexpr base::ErrorKind ErrWrite{"write"};

}  // namespace pelmora::manifest
