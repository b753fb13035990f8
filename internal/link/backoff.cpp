#include "internal/link/backoff.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace pelmora::link {

base::Duration Backoff(uint64_t step, base::Duration min, base::Duration max,
                       const RandomSource& random) {
  base::Duration d = min;
  while (step > 0 && d < max) {
    d = d > max / 2 ? max : d * 2;
    --step;
  }
  d = std::min(d, max);
  double u = static_cast<double>(random() >> 11) * 0x1.0p-53;
  double ns = static_cast<double>(std::chrono::nanoseconds(d).count()) * (0.8 + 0.4 * u);
  if (ns >= 0x1.0p63) return base::Duration::max();
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

base::Duration Backoff(uint64_t step, base::Duration min, base::Duration max) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return Backoff(step, min, max, [] { return gen(); });
}

}  // namespace pelmora::link
