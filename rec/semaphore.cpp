#include "rec/semaphore.h"

#include <chrono>

namespace pelmora::rec {

void Semaphore::signal() {
  {
    std::lock_guard lk(mu_);
    ++count_;
  }
  cv_.notify_one();
}

bool Semaphore::waitFor(base::Duration d) {
  std::unique_lock lk(mu_);
  const auto until = base::detail::SaturatingAdd(base::SteadyClock::now(), d);
  if (!cv_.wait_until(lk, until, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

bool waitSem(Semaphore& sem, double seconds) { return sem.waitFor(secondsToDuration(seconds)); }

base::Duration secondsToDuration(double seconds) {
  if (!(seconds > 0)) return base::Duration::zero();
  const std::chrono::duration<double> d(seconds);
  if (d >= std::chrono::duration<double>(base::Duration::max())) return base::Duration::max();
  return std::chrono::duration_cast<base::Duration>(d);
}

}  // namespace pelmora::rec
