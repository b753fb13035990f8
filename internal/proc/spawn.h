#pragma once

#include <sys/types.h>

#include <functional>

#include "internal/base/error.h"
#include "internal/proc/fd.h"
#include "internal/proc/proc.h"

namespace pelmora::proc::internal {

// A child just started: its id, its pidfd (invalid when the kernel has none) and our ends of
// its pipes (invalid for streams that are not pipes). Our ends are close-on-exec and
// non-blocking.
struct Spawned {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
};

// With `held`, the child is forked and waits before its program runs until held(pid) has
// answered (a ledger entry written, say); when this process dies first, or held fails, the
// program never runs, and the start fails with held's error.
base::Result<Spawned> Spawn(const Spec& spec, const std::function<base::Status(pid_t)>& held = {});

// Makes Spawn act as on a kernel without pidfds, so the polling path is tested too.
void DisablePidfdForTesting(bool disabled);

}  // namespace pelmora::proc::internal
