#pragma once

#include "cmd/pelmora-app/deps.h"

namespace pelmora::cmd {

// The command `status`: version, pairing, a running copy, the login item, computer control.
int status(deps& d);
// The command `stop`: the running copy ends and the login item stays unloaded until the next
// login.
int stop(deps& d);

}  // namespace pelmora::cmd
