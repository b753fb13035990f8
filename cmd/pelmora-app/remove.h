#pragma once

#include "cmd/pelmora-app/deps.h"
#include "internal/base/context.h"

namespace pelmora::cmd {

// Removes Pelmora from this computer: the login item, the engines' logins and data, the
// installed copy, our copy in the Applications folder, the access token and the app folder.
// Every step runs whatever failed before; answers 0, or 1 when a step failed.
int removeFromComputer(const base::Context& ctx, deps& d);
// The same without the login item, for a removal running inside the copy the login item
// started: unloading the login item ends that copy, so its caller unregisters it last.
int removeAllButLoginItem(const base::Context& ctx, deps& d);
// The command `uninstall`: stops the running copy, waits for it to let go of the app lock,
// then removes everything.
int uninstall(const base::Context& ctx, deps& d);

}  // namespace pelmora::cmd
