#pragma once

#include "internal/base/error.h"

namespace pelmora::link {

// The service revoked this computer (a `revoked` message or close code 4403). Ends Run for good.
inline constexpr base::ErrorKind ErrRevoked{"연결이 끊김(토큰 무효)"};
// Another copy of the application took the link over (close code 4409). Ends Run for good.
inline constexpr base::ErrorKind ErrReplaced{"다른 앱이 대신 연결됨"};
// A send while there is no current connection. Sends are never queued or retried: the caller
// decides what a message that could not be written means.
inline constexpr base::ErrorKind ErrNotConnected{"연결 안 됨"};

}  // namespace pelmora::link
