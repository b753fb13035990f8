#pragma once

#include <cstdint>
#include <functional>

#include "internal/base/context.h"

namespace pelmora::link {

// A source of 64 pseudo-random bits per call.
using RandomSource = std::function<uint64_t()>;

// The reconnect delay after `step` doublings: min doubled while step is above 0 and the delay is
// below max, capped at max, then scaled by 0.8 + 0.4u with u uniform in [0, 1) (53 random bits)
// and cut to whole nanoseconds. So the delay lies in [0.8, 1.2) times the capped value.
base::Duration Backoff(uint64_t step, base::Duration min, base::Duration max,
                       const RandomSource& random);

// The same with this thread's own generator, seeded from the system.
base::Duration Backoff(uint64_t step, base::Duration min, base::Duration max);

}  // namespace pelmora::link
