#include "rec/stop_signal.h"

#include <signal.h>

#include <utility>

#include "rec/output.h"
#include "rec/semaphore.h"

namespace pelmora::rec {

std::shared_ptr<StopSignal> StopSignal::Make(MainLoop& loop) {
  std::shared_ptr<StopSignal> s(new StopSignal(loop));
  for (int sig : {SIGTERM, SIGINT}) {
    std::weak_ptr<StopSignal> weak = s;
    s->sources_.push_back(loop.WatchSignal(sig, [weak, sig] {
      if (auto self = weak.lock()) self->fire("signal " + std::to_string(sig));
    }));
  }
  return s;
}

void StopSignal::fire(const std::string& reason) {
  std::map<int64_t, std::shared_ptr<base::Latch>> sleepers;
  {
    std::lock_guard lk(lock_);
    sleepers.swap(waiters_);
    if (!stopped_) {
      stopped_ = true;
      why_ = reason;
    }
  }
  for (auto& [n, latch] : sleepers) latch->Close();
}

bool StopSignal::signaled() const {
  std::lock_guard lk(lock_);
  return stopped_ && why_.starts_with("signal");
}

std::string StopSignal::why() const {
  std::lock_guard lk(lock_);
  return why_;
}

void StopSignal::sleep(double seconds) {
  if (!(seconds > 0)) return;
  auto sleeper = std::make_shared<base::Latch>();
  int64_t n = 0;
  {
    std::lock_guard lk(lock_);
    if (stopped_) return;
    n = next_++;
    waiters_.emplace(n, sleeper);
  }
  std::weak_ptr<StopSignal> weak = weak_from_this();
  loop_.After(secondsToDuration(seconds), [weak, n] {
    if (auto self = weak.lock()) self->wake(n);
  });
  sleeper->Wait();
}

void StopSignal::wake(int64_t n) {
  std::shared_ptr<base::Latch> sleeper;
  {
    std::lock_guard lk(lock_);
    auto it = waiters_.find(n);
    if (it == waiters_.end()) return;
    sleeper = std::move(it->second);
    waiters_.erase(it);
  }
  sleeper->Close();
}

void StopSignal::wait(double seconds) { wait(seconds, emit); }

void StopSignal::wait(double seconds, const std::function<void(const Json::Object&)>& print) {
  sleep(seconds);
  fire("seconds");
  print({{"event", "stop"}, {"why", why()}, {"t", nowMs()}});
}

size_t StopSignal::sleepersForTesting() const {
  std::lock_guard lk(lock_);
  return waiters_.size();
}

}  // namespace pelmora::rec
