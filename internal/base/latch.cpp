#include "internal/base/latch.h"

namespace pelmora::base {

Latch::Latch() : in_(std::make_shared<Inner>()) {}

bool Latch::Close() {
  std::lock_guard lk(in_->mu);
  if (in_->closed) return false;
  in_->closed = true;
  in_->cv.notify_all();
  return true;
}

bool Latch::Closed() const {
  std::lock_guard lk(in_->mu);
  return in_->closed;
}

void Latch::Wait() const {
  std::unique_lock lk(in_->mu);
  in_->cv.wait(lk, [&] { return in_->closed; });
}

bool Latch::WaitFor(Duration d) const {
  std::unique_lock lk(in_->mu);
  return in_->cv.wait_until(lk, detail::SaturatingAdd(SteadyClock::now(), d),
                            [&] { return in_->closed; });
}

bool Latch::Wait(const Context& ctx) const {
  if (Closed()) return true;
  std::weak_ptr<Inner> weak = in_;
  AfterFuncHandle wake = ctx.AfterFunc([weak] {
    if (auto in = weak.lock()) {
      std::lock_guard lk(in->mu);
      in->cv.notify_all();
    }
  });
  bool closed;
  {
    std::unique_lock lk(in_->mu);
    in_->cv.wait(lk, [&] { return in_->closed || ctx.Done(); });
    closed = in_->closed;
  }
  wake.Stop();
  return closed;
}

}  // namespace pelmora::base
