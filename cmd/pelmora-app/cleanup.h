#pragma once

#include <string>

#include "cmd/pelmora-app/deps.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pelmora::cmd {

// Leftovers of an earlier pairing remained after the wait.
inline constexpr base::ErrorKind ErrLeftovers{"앞 연결에서 남은 파일을 지우지 못함"};

// The engines of the older layout (directly in the app folder) logged out and its entries
// removed.
void cleanupLegacy(const base::Context& ctx, deps& d);
// The engines logged out and the `engines` and `chats` folders removed.
void cleanupEngines(const base::Context& ctx, deps& d);
// Leftovers of a pairing: no token file, but `engines` or `chats` in the app folder.
bool leftEngines(deps& d);
// Removes leftovers when there are any.
void cleanupLeft(const base::Context& ctx, deps& d);
// Removes leftovers under the app lock, waiting for it at most the leftovers wait of `d`.
base::Status clearLeft(const base::Context& ctx, deps& d);
// The path names a folder itself (a link to a folder does not count).
bool realDir(const std::string& path);

}  // namespace pelmora::cmd
