#include "cmd/pelmora-app/update_loop.h"

#include "cmd/pelmora-app/app.h"
#include "internal/state/pid.h"
#include "internal/state/window_request.h"

namespace pelmora::cmd {

using namespace std::chrono_literals;

nudgeBox::nudgeBox() : s_(std::make_shared<State>()) {}

bool nudgeBox::TryPush(std::string reason) {
  std::lock_guard lk(s_->mu);
  if (s_->nudge) return false;
  s_->nudge = std::move(reason);
  s_->cv.notify_all();
  return true;
}

std::optional<std::string> nudgeBox::TryPop() {
  std::lock_guard lk(s_->mu);
  return std::exchange(s_->nudge, std::nullopt);
}

void nudgeBox::Tick() {
  std::lock_guard lk(s_->mu);
  s_->tick = true;
  s_->cv.notify_all();
}

uint64_t nudgeBox::ArmRetry() {
  std::lock_guard lk(s_->mu);
  return ++s_->retryArmed;
}

void nudgeBox::Retry(uint64_t armed) {
  std::lock_guard lk(s_->mu);
  if (armed != s_->retryArmed) return;
  s_->retry = true;
  s_->cv.notify_all();
}

void nudgeBox::ClearRetry() {
  std::lock_guard lk(s_->mu);
  ++s_->retryArmed;
  s_->retry = false;
}

nudgeBox::Wake nudgeBox::Wait(const base::Context& ctx, std::string* reason) {
  std::weak_ptr<State> weak = s_;
  auto wake = ctx.AfterFunc([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    }
  });
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->tick || s_->retry || s_->nudge || ctx.Done(); });
  Wake w;
  // Once the app is ending no further check starts, whatever was still waiting.
  if (ctx.Done()) {
    w = Wake::kDone;
  } else if (s_->tick) {
    s_->tick = false;
    w = Wake::kTick;
  } else if (s_->retry) {
    s_->retry = false;
    w = Wake::kRetry;
  } else {
    *reason = std::move(*s_->nudge);
    s_->nudge.reset();
    w = Wake::kNudge;
  }
  lk.unlock();
  wake.Stop();
  return w;
}

// A repeating timer on a clock. Its callbacks hold it only weakly, so a callback still running
// when the loop stops it finds nothing to re-arm.
class ticker : public std::enable_shared_from_this<ticker> {
 public:
  ticker(base::Clock& clock, base::Duration every, std::function<void()> onTick)
      : clock_(clock), every_(every), onTick_(std::move(onTick)) {}
  void arm() {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    std::weak_ptr<ticker> weak = weak_from_this();
    timer_ = clock_.After(every_, [weak] {
      if (auto self = weak.lock()) {
        self->onTick_();
        self->arm();
      }
    });
  }
  void stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    timer_.Stop();
  }

 private:
  base::Clock& clock_;
  const base::Duration every_;
  const std::function<void()> onTick_;
  std::mutex mu_;
  bool stopped_ = false;
  base::Timer timer_;
};

void app::updateLoop() {
  base::Clock& clock = *this->clock;
  const auto every = base::OrDefault(pace.every, 6h);
  const auto retryAfter = base::OrDefault(pace.retry, 5min);
  nudgeBox box = nudge;  // shares its state; timer callbacks may outlive this call

  auto tick = std::make_shared<ticker>(clock, every, [box]() mutable { box.Tick(); });
  tick->arm();
  base::Timer retry;
  std::string reason;
  auto stopTimers = [&] {
    tick->stop();
    retry.Stop();
  };

  for (;;) {
    std::string nudged;
    switch (nudge.Wait(ctx, &nudged)) {
      case nudgeBox::Wake::kDone:
        stopTimers();
        return;
      case nudgeBox::Wake::kTick:
        reason.clear();
        break;
      case nudgeBox::Wake::kNudge:
        reason = std::move(nudged);
        break;
      case nudgeBox::Wake::kRetry:
        break;
    }
    if (busy()) {
      uint64_t armed = nudge.ArmRetry();
      retry = clock.After(retryAfter, [box, armed]() mutable { box.Retry(armed); });
      continue;
    }

    auto adopted = updater.adoptLocal ? updater.adoptLocal()
                                      : base::Result<std::optional<selfupdate::Adopted>>();
    if (!adopted) {
      d->log("끌어다 둔 새 판 확인 실패: " + adopted.error().Text());
    } else if (*adopted) {
      d->log("끌어다 둔 새 판 " + (*adopted)->Version + " 으로 바꿈 (" + (*adopted)->Src +
             "). 다시 시작");
      if (reason == "reopen") state::requestWindow(d->dir());
      stopTimers();
      restartWhenIdle();
      return;
    }

    auto updated = updater.update ? updater.update(ctx) : base::Result<bool>(false);
    if (!updated) {
      d->log("자기 업데이트 실패: " + updated.error().Text());
    } else if (*updated) {
      d->log("새 판으로 바꿈. 다시 시작");
      stopTimers();
      restartWhenIdle();
      return;
    }
    // A retry that came due while this check ran is settled by it.
    retry.Stop();
    nudge.ClearRetry();
  }
}

void app::restartWhenIdle() {
  const auto poll = base::OrDefault(pace.restartPoll, 2s);
  bool said = false;
  while (busy()) {
    if (!said) {
      d->log("하는 일이 끝나면 새 판으로 다시 시작");
      said = true;
    }
    if (!clock->Sleep(ctx, poll)) return;
  }
  restartUpdated();
}

void app::restartUpdated() {
  (void)state::WritePid(d->dir(), 0);
  std::string exe = updater.installedExe ? updater.installedExe() : std::string();
  if (d->restart) {
    if (auto st = d->restart(exe); !st) d->log("다시 시작 실패: " + st.error().Text());
  }
  offerExit(75);
}

}  // namespace pelmora::cmd
