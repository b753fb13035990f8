#include "internal/base/timer.h"

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/thread.h"

namespace pelmora::base {

namespace {

constexpr size_t kNotQueued = std::numeric_limits<size_t>::max();

class TimerQueue;

}  // namespace

// One scheduled callback. Every field is guarded by the owning queue's mutex; the queue's
// heap holds the only other strong reference, so a released timer lives exactly as long as
// it is queued.
struct Timer::State {
  std::weak_ptr<TimerQueue> queue;
  TimePoint due;
  uint64_t seq = 0;
  size_t index = kNotQueued;  // position in the heap; kNotQueued once fired or stopped
  std::function<void()> fn;
};

namespace {

// A time-ordered heap of timers under one mutex, shared by the timer service and the fake
// clock. Entries with the same due time keep the order they were added in. The heap
// tracks each entry's position so Stop() removes it at once instead of leaving it to pile
// up until its time.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  std::mutex mu;

  // Queues fn at `due`. `earliest` tells whether it is now the first entry, so a thread
  // sleeping until the previous first one must wake up and look again.
  Timer Add(TimePoint due, std::function<void()> fn, bool* earliest) {
    auto s = std::make_shared<Timer::State>();
    s->queue = weak_from_this();
    s->due = due;
    s->fn = std::move(fn);
    std::lock_guard lk(mu);
    s->seq = next_seq_++;
    s->index = heap_.size();
    heap_.push_back(s);
    siftUp(s->index);
    if (earliest != nullptr) *earliest = heap_.front() == s;
    return Timer(std::move(s));
  }

  // Unqueues an entry and moves its function to *fn; false when it had already fired or
  // been stopped. The caller holds its own reference to `s`.
  bool RemoveLocked(Timer::State& s, std::function<void()>* fn) {
    if (s.index == kNotQueued) return false;
    size_t i = s.index;
    s.index = kNotQueued;
    size_t last = heap_.size() - 1;
    if (i != last) {
      heap_[i] = std::move(heap_[last]);
      heap_[i]->index = i;
      heap_.pop_back();
      if (i > 0 && less(i, parent(i))) {
        siftUp(i);
      } else {
        siftDown(i);
      }
    } else {
      heap_.pop_back();
    }
    *fn = std::move(s.fn);
    return true;
  }

  bool EmptyLocked() const { return heap_.empty(); }
  size_t SizeLocked() const { return heap_.size(); }
  TimePoint FirstDueLocked() const { return heap_.front()->due; }

  // Removes the first entry and hands back its due time and function.
  std::pair<TimePoint, std::function<void()>> PopFirstLocked() {
    std::shared_ptr<Timer::State> s = heap_.front();
    std::function<void()> fn;
    RemoveLocked(*s, &fn);
    return {s->due, std::move(fn)};
  }

  // Empties the queue; the caller destroys the functions after releasing the lock, since
  // their captures may stop other timers of this queue.
  std::vector<std::function<void()>> ClearLocked() {
    std::vector<std::function<void()>> fns;
    fns.reserve(heap_.size());
    for (auto& s : heap_) {
      s->index = kNotQueued;
      fns.push_back(std::move(s->fn));
    }
    heap_.clear();
    return fns;
  }

 private:
  static size_t parent(size_t i) { return (i - 1) / 2; }

  bool less(size_t a, size_t b) const {
    const auto& x = *heap_[a];
    const auto& y = *heap_[b];
    return x.due < y.due || (x.due == y.due && x.seq < y.seq);
  }

  void swapAt(size_t a, size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->index = a;
    heap_[b]->index = b;
  }

  void siftUp(size_t i) {
    while (i > 0 && less(i, parent(i))) {
      swapAt(i, parent(i));
      i = parent(i);
    }
  }

  void siftDown(size_t i) {
    for (;;) {
      size_t l = 2 * i + 1;
      size_t r = l + 1;
      size_t m = i;
      if (l < heap_.size() && less(l, m)) m = l;
      if (r < heap_.size() && less(r, m)) m = r;
      if (m == i) return;
      swapAt(i, m);
      i = m;
    }
  }

  std::vector<std::shared_ptr<Timer::State>> heap_;
  uint64_t next_seq_ = 0;
};

}  // namespace

// ---- Timer ----

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    s_ = std::move(other.s_);
  }
  return *this;
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  auto s = std::move(s_);
  if (!s) return false;
  auto q = s->queue.lock();
  if (!q) return false;
  std::function<void()> fn;  // destroyed outside the lock: its captures may own other timers
  std::lock_guard lk(q->mu);
  return q->RemoveLocked(*s, &fn);
}

void Timer::Release() { s_.reset(); }

// ---- TimerService ----

struct TimerService::Impl {
  std::shared_ptr<TimerQueue> q = std::make_shared<TimerQueue>();
  std::condition_variable cv;  // waited on with q->mu
  bool stopping = false;       // guarded by q->mu
  std::once_flag started;
  std::thread thread;

  void Run() {
    std::unique_lock lk(q->mu);
    while (!stopping) {
      if (q->EmptyLocked()) {
        cv.wait(lk);
        continue;
      }
      TimePoint due = q->FirstDueLocked();
      if (due > SteadyClock::now()) {
        cv.wait_until(lk, due);
        continue;
      }
      auto fn = q->PopFirstLocked().second;
      lk.unlock();
      if (fn) fn();
      fn = nullptr;
      lk.lock();
    }
  }
};

TimerService::TimerService() : impl_(std::make_unique<Impl>()) {}

TimerService::~TimerService() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lk(impl_->q->mu);
    impl_->stopping = true;
    dropped = impl_->q->ClearLocked();
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

TimerService& TimerService::Default() {
  // Never destroyed, so timers may be used from static destructors and from threads that
  // outlive main; reachable through this pointer, so leak checkers do not report it.
  static TimerService* const instance = new TimerService();
  return *instance;
}

Timer TimerService::After(Duration d, std::function<void()> fn) {
  return At(detail::SaturatingAdd(SteadyClock::now(), d), std::move(fn));
}

Timer TimerService::At(TimePoint t, std::function<void()> fn) {
  Impl* impl = impl_.get();
  std::call_once(impl->started, [impl] { impl->thread = StartThread([impl] { impl->Run(); }); });
  bool earliest = false;
  Timer timer = impl->q->Add(t, std::move(fn), &earliest);
  if (earliest) impl->cv.notify_one();
  return timer;
}

// ---- RealClock ----

namespace {

class RealClockImpl final : public Clock {
 public:
  TimePoint Now() override { return SteadyClock::now(); }
  std::chrono::system_clock::time_point WallNow() override {
    return std::chrono::system_clock::now();
  }
  Timer After(Duration d, std::function<void()> fn) override {
    return TimerService::Default().After(d, std::move(fn));
  }
  bool Sleep(const Context& ctx, Duration d) override { return base::Sleep(ctx, d); }
};

}  // namespace

Clock& RealClock() {
  static Clock* const clock = new RealClockImpl();
  return *clock;
}

// ---- FakeClock ----

struct FakeClock::Impl {
  std::shared_ptr<TimerQueue> q = std::make_shared<TimerQueue>();
  std::condition_variable added;  // waited on with q->mu; signalled when a timer is added
  TimePoint now;                  // guarded by q->mu
  std::chrono::system_clock::time_point wall;  // guarded by q->mu
};

FakeClock::FakeClock() : impl_(std::make_shared<Impl>()) {
  impl_->now = SteadyClock::now();
  impl_->wall = std::chrono::system_clock::now();
}

FakeClock::~FakeClock() {
  std::vector<std::function<void()>> dropped;
  std::lock_guard lk(impl_->q->mu);
  dropped = impl_->q->ClearLocked();
}

TimePoint FakeClock::Now() {
  std::lock_guard lk(impl_->q->mu);
  return impl_->now;
}

std::chrono::system_clock::time_point FakeClock::WallNow() {
  std::lock_guard lk(impl_->q->mu);
  return impl_->wall;
}

Timer FakeClock::After(Duration d, std::function<void()> fn) {
  TimePoint due;
  {
    std::lock_guard lk(impl_->q->mu);
    due = detail::SaturatingAdd(impl_->now, d);
  }
  Timer timer = impl_->q->Add(due, std::move(fn), nullptr);
  impl_->added.notify_all();
  return timer;
}

bool FakeClock::Sleep(const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  if (d <= Duration::zero()) return true;
  struct Sleeper {
    std::mutex mu;
    std::condition_variable cv;
    bool rang = false;
  };
  auto sl = std::make_shared<Sleeper>();
  auto wake = [sl](bool rang) {
    std::lock_guard lk(sl->mu);
    if (rang) sl->rang = true;
    sl->cv.notify_all();
  };
  Timer alarm = After(d, [wake] { wake(true); });
  AfterFuncHandle on_done = ctx.AfterFunc([wake] { wake(false); });
  bool rang;
  {
    std::unique_lock lk(sl->mu);
    sl->cv.wait(lk, [&] { return sl->rang || ctx.Done(); });
    rang = sl->rang;
  }
  on_done.Stop();
  return rang;
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lk(impl_->q->mu);
  const TimePoint target = detail::SaturatingAdd(impl_->now, d);
  while (!impl_->q->EmptyLocked() && impl_->q->FirstDueLocked() <= target) {
    auto [due, fn] = impl_->q->PopFirstLocked();
    if (due > impl_->now) {
      impl_->wall += due - impl_->now;
      impl_->now = due;
    }
    lk.unlock();
    if (fn) fn();
    fn = nullptr;
    lk.lock();
  }
  if (target > impl_->now) {
    impl_->wall += target - impl_->now;
    impl_->now = target;
  }
}

bool FakeClock::WaitForWaiters(size_t n, Duration limit) {
  std::unique_lock lk(impl_->q->mu);
  return impl_->added.wait_until(lk, detail::SaturatingAdd(SteadyClock::now(), limit),
                                 [&] { return impl_->q->SizeLocked() >= n; });
}

size_t FakeClock::Waiters() {
  std::lock_guard lk(impl_->q->mu);
  return impl_->q->SizeLocked();
}

}  // namespace pelmora::base
