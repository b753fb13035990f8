#include "internal/base/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/base/timer.h"

namespace pelmora::base {

// A registered AfterFunc. Whoever moves `state` out of kPending (the run on the timer thread
// or Stop) owns `fn` and `ctx` from then on; nobody else touches them.
struct AfterFuncHandle::Slot {
  enum : uint8_t { kPending, kRunning, kStopped };
  std::atomic<uint8_t> state{kPending};
  std::function<void()> fn;
  // Keeps a waiting AfterFunc's context alive: the context is otherwise held only weakly by
  // its parent and its CancelFunc, and the function must still run when either cancels it.
  std::shared_ptr<detail::ContextState> ctx;

  bool Claim(uint8_t to) {
    uint8_t expected = kPending;
    return state.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
  }
};

namespace detail {

// Parents hold their children weakly and children hold their parent strongly until they are
// done, so a chain lives as long as its leaves are used and a dropped child leaves nothing
// behind in its parent.
struct ContextState {
  using Slot = AfterFuncHandle::Slot;

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  std::optional<Error> err;              // written once under mu before `done`; fixed after
  std::optional<TimePoint> deadline;     // fixed at creation
  std::shared_ptr<ContextState> parent;  // guarded; until done
  std::unordered_map<ContextState*, std::weak_ptr<ContextState>> children;  // guarded
  std::unordered_map<Slot*, std::shared_ptr<Slot>> after_funcs;             // guarded
  Timer deadline_timer;                                                     // guarded

  ~ContextState() {
    if (parent) {
      std::lock_guard lk(parent->mu);
      parent->children.erase(this);
    }
  }

  static void Post(std::shared_ptr<Slot> slot) {
    TimerService::Default()
        .After(Duration::zero(),
               [slot = std::move(slot)] {
                 if (!slot->Claim(Slot::kRunning)) return;
                 slot->ctx.reset();
                 auto fn = std::move(slot->fn);
                 if (fn) fn();
               })
        .Release();
  }

  static void Cancel(const std::shared_ptr<ContextState>& s, const Error& err) {
    // Everything taken out under the lock is acted on, and destroyed, after it is released.
    std::shared_ptr<ContextState> parent;
    std::unordered_map<ContextState*, std::weak_ptr<ContextState>> children;
    std::unordered_map<Slot*, std::shared_ptr<Slot>> after_funcs;
    Timer timer;
    {
      std::lock_guard lk(s->mu);
      if (s->done.load(std::memory_order_relaxed)) return;
      s->err = err;
      s->done.store(true, std::memory_order_release);
      parent = std::move(s->parent);
      children.swap(s->children);
      after_funcs.swap(s->after_funcs);
      timer = std::move(s->deadline_timer);
      s->cv.notify_all();
    }
    timer.Stop();
    if (parent) {
      std::lock_guard lk(parent->mu);
      parent->children.erase(s.get());
    }
    for (auto& [key, weak] : children) {
      if (auto child = weak.lock()) Cancel(child, err);
    }
    for (auto& [key, slot] : after_funcs) Post(slot);
  }

  // Links a new child under its parent, or ends it at once when the parent already ended.
  static void Attach(const std::shared_ptr<ContextState>& parent,
                     const std::shared_ptr<ContextState>& child) {
    if (!parent) return;
    std::optional<Error> parent_err;
    {
      std::lock_guard lk(parent->mu);
      if (!parent->done.load(std::memory_order_relaxed)) {
        child->parent = parent;
        parent->children.emplace(child.get(), child);
        return;
      }
      parent_err = parent->err;
    }
    Cancel(child, *parent_err);
  }
};

TimePoint SaturatingAdd(TimePoint t, Duration d) {
  if (d > Duration::zero() && t > TimePoint::max() - d) return TimePoint::max();
  if (d < Duration::zero() && t < TimePoint::min() - d) return TimePoint::min();
  return t + d;
}

}  // namespace detail

using detail::ContextState;

Context Context::Background() { return Context(); }

Context::Context() = default;

bool Context::Done() const { return s_ && s_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  return s_->err;
}

std::optional<TimePoint> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

void Context::Wait() const {
  if (!s_) {
    // Background never ends.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done.load(std::memory_order_relaxed); });
}

bool Context::WaitFor(Duration d) const {
  return WaitUntil(detail::SaturatingAdd(SteadyClock::now(), d));
}

bool Context::WaitUntil(TimePoint t) const {
  if (!s_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, t, [&] { return s_->done.load(std::memory_order_relaxed); });
}

AfterFuncHandle Context::AfterFunc(std::function<void()> fn) const {
  auto slot = std::make_shared<AfterFuncHandle::Slot>();
  slot->fn = std::move(fn);
  if (!s_) return AfterFuncHandle(std::move(slot));
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done.load(std::memory_order_relaxed)) {
      slot->ctx = s_;
      s_->after_funcs.emplace(slot.get(), slot);
      return AfterFuncHandle(std::move(slot));
    }
  }
  ContextState::Post(slot);
  return AfterFuncHandle(std::move(slot));
}

size_t Context::ChildrenForTesting() const {
  if (!s_) return 0;
  std::lock_guard lk(s_->mu);
  return s_->children.size();
}

size_t Context::AfterFuncsForTesting() const {
  if (!s_) return 0;
  std::lock_guard lk(s_->mu);
  return s_->after_funcs.size();
}

bool AfterFuncHandle::Stop() {
  auto slot = std::move(s_);
  if (!slot || !slot->Claim(Slot::kStopped)) return false;
  auto fn = std::move(slot->fn);
  auto ctx = std::move(slot->ctx);
  if (ctx) {
    std::lock_guard lk(ctx->mu);
    ctx->after_funcs.erase(slot.get());
  }
  return true;
}

void CancelFunc::operator()() const {
  if (auto s = s_.lock()) ContextState::Cancel(s, Error(kCanceled));
}

void CancelFunc::CancelWithCause(Error cause) const {
  if (auto s = s_.lock()) ContextState::Cancel(s, cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  if (parent.s_) s->deadline = parent.s_->deadline;
  ContextState::Attach(parent.s_, s);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto s = std::make_shared<ContextState>();
  const std::optional<TimePoint> inherited = parent.Deadline();
  // An earlier parent deadline ends the child through the parent; no timer of its own.
  const bool own = !inherited || deadline < *inherited;
  s->deadline = own ? deadline : *inherited;
  ContextState::Attach(parent.s_, s);
  if (!own) return {Context(s), CancelFunc(s)};

  if (deadline <= SteadyClock::now()) {
    ContextState::Cancel(s, Error(kDeadlineExceeded));
    return {Context(s), CancelFunc(s)};
  }
  std::weak_ptr<ContextState> weak = s;
  Timer timer = TimerService::Default().At(deadline, [weak] {
    if (auto s = weak.lock()) ContextState::Cancel(s, Error(kDeadlineExceeded));
  });
  {
    std::lock_guard lk(s->mu);
    // Left in `timer` (and so stopped) when the parent already ended the child.
    if (!s->done.load(std::memory_order_relaxed)) s->deadline_timer = std::move(timer);
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, detail::SaturatingAdd(SteadyClock::now(), timeout));
}

bool Sleep(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return !ctx.Done();
  return !ctx.WaitFor(d);
}

}  // namespace pelmora::base
