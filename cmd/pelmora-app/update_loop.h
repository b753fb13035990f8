#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timer.h"
#include "internal/selfupdate/self.h"

namespace pelmora::cmd {

// What wakes the update loop: a nudge (a request to check now, with its reason: a version or
// "reopen"), the 6-hour tick and the retry after a busy moment. Nudges are offered by anyone
// without waiting; one waits at most, and a nudge offered while one waits is dropped.
// THREAD-SAFETY: thread-safe.
class nudgeBox {
 public:
  nudgeBox();
  // Offers a nudge; false when one is already waiting.
  bool TryPush(std::string reason);
  std::optional<std::string> TryPop();

  enum class Wake { kNudge, kTick, kRetry, kDone };
  // Waits for the next reason to check, or the end of ctx. The end of ctx comes first, so an
  // ending app starts no further check; then pending ticks and retries, then nudges.
  Wake Wait(const base::Context& ctx, std::string* reason);
  void Tick();
  // A retry is armed with the number ArmRetry answers and counts only while no later one was
  // armed or cleared, so a timer that fires as it is being stopped changes nothing.
  uint64_t ArmRetry();
  void Retry(uint64_t armed);
  // Drops the armed retry, also when it came due but was not yet taken.
  void ClearRetry();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> nudge;
    bool tick = false;
    bool retry = false;
    uint64_t retryArmed = 0;
  };
  std::shared_ptr<State> s_;
};

// The self-updater's operations the loop uses; the app fills them from `deps`, tests with fakes.
struct updaterOps {
  std::function<base::Result<std::optional<selfupdate::Adopted>>()> adoptLocal;
  std::function<base::Result<bool>(const base::Context&)> update;
  std::function<std::string()> installedExe;
};

// The pace of the update loop; zero means the default.
struct updatePace {
  base::Duration every{};        // the tick: 6 hours
  base::Duration retry{};        // after a busy moment: 5 minutes
  base::Duration restartPoll{};  // while a restart waits for idleness: 2 s
};

}  // namespace pelmora::cmd
