#include "internal/desktop/turn.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace pelmora::desktop {

struct turnGate::state {
  struct waiter {
    bool granted = false;
    bool timedOut = false;
    bool dropped = false;
    bool waiting() const { return !granted && !timedOut && !dropped; }
  };

  std::mutex mu;
  std::condition_variable cv;
  bool held = false;                            // guarded by mu
  std::deque<std::shared_ptr<waiter>> waiters;  // guarded by mu
};

turnGate::turnGate() : s_(std::make_shared<state>()) {}

bool turnGate::TryTake() {
  std::lock_guard lk(s_->mu);
  if (s_->held) return false;
  s_->held = true;
  return true;
}

bool turnGate::Held() const {
  std::lock_guard lk(s_->mu);
  return s_->held;
}

turnGate::outcome turnGate::Take(const base::Context& ctx, base::Clock& clock,
                                 base::Duration wait) {
  auto w = std::make_shared<state::waiter>();
  {
    std::lock_guard lk(s_->mu);
    if (!s_->held) {
      s_->held = true;
      return outcome::kTurn;
    }
    s_->waiters.push_back(w);
  }
  std::shared_ptr<state> s = s_;
  auto wake = [s, w](bool state::waiter::*flag) {
    std::lock_guard lk(s->mu);
    w.get()->*flag = true;
    s->cv.notify_all();
  };
  base::Timer timer = clock.After(std::max(wait, base::Duration::zero()),
                                  [wake] { wake(&state::waiter::timedOut); });
  base::AfterFuncHandle dropped = ctx.AfterFunc([wake] { wake(&state::waiter::dropped); });

  outcome out;
  {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return !w->waiting(); });
    if (w->granted) {
      out = outcome::kTurn;
    } else {
      auto it = std::find(s_->waiters.begin(), s_->waiters.end(), w);
      if (it != s_->waiters.end()) s_->waiters.erase(it);
      out = w->timedOut ? outcome::kTimeout : outcome::kDropped;
    }
  }
  timer.Stop();
  dropped.Stop();
  return out;
}

void turnGate::Give() {
  std::lock_guard lk(s_->mu);
  while (!s_->waiters.empty()) {
    auto w = std::move(s_->waiters.front());
    s_->waiters.pop_front();
    if (!w->waiting()) continue;  // it gave up and is on its way out
    w->granted = true;
    s_->cv.notify_all();
    return;
  }
  s_->held = false;
}

}  // namespace pelmora::desktop
