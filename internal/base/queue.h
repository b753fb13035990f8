#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/context.h"

namespace pelmora::base {

// A bounded multi-producer, multi-consumer queue, the counterpart of a buffered channel.
// Where a loop waits on several sources, each source pushes an event into one queue and the
// loop switches on the event. A capacity of zero is taken as one (there is no rendezvous).
// Copies share the same queue. Thread-safe.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : in_(std::make_shared<Inner>(capacity == 0 ? 1 : capacity)) {}

  // Adds v when there is room and the queue is open; never blocks. On false v is left as it
  // was, so the caller still has it.
  bool TryPush(T&& v) { return tryPush(std::move(v)); }
  bool TryPush(const T& v) { return tryPush(v); }

  // Waits for room; false when the queue is closed or ctx ends first (v is then left as it
  // was).
  bool Push(T&& v, const Context& ctx) { return push(std::move(v), ctx); }
  bool Push(const T& v, const Context& ctx) { return push(v, ctx); }

  std::optional<T> TryPop() {
    std::lock_guard lk(in_->mu);
    return popLocked();
  }

  // Waits for an item; nullopt when ctx ends first, or when the queue is closed and empty.
  // An item already queued is handed out even when ctx has ended.
  std::optional<T> Pop(const Context& ctx) {
    if (auto v = TryPop()) return v;
    auto wake = wakeOnDone(ctx);
    std::unique_lock lk(in_->mu);
    in_->cv.wait(lk, [&] { return !in_->items.empty() || in_->closed || ctx.Done(); });
    return popLocked();
  }

  // Waits at most d for an item.
  std::optional<T> PopFor(Duration d) {
    std::unique_lock lk(in_->mu);
    in_->cv.wait_until(lk, detail::SaturatingAdd(SteadyClock::now(), d),
                       [&] { return !in_->items.empty() || in_->closed; });
    return popLocked();
  }

  // Refuses further pushes; items already queued can still be popped.
  void Close() {
    std::lock_guard lk(in_->mu);
    in_->closed = true;
    in_->cv.notify_all();
  }

  size_t Size() const {
    std::lock_guard lk(in_->mu);
    return in_->items.size();
  }

 private:
  struct Inner {
    explicit Inner(size_t c) : cap(c) {}
    const size_t cap;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    bool closed = false;
  };

  template <class U>
  bool tryPush(U&& v) {
    std::lock_guard lk(in_->mu);
    if (in_->closed || in_->items.size() >= in_->cap) return false;
    in_->items.push_back(std::forward<U>(v));
    in_->cv.notify_all();
    return true;
  }

  template <class U>
  bool push(U&& v, const Context& ctx) {
    {
      std::lock_guard lk(in_->mu);
      if (in_->closed || ctx.Done()) return false;
      if (in_->items.size() < in_->cap) {
        in_->items.push_back(std::forward<U>(v));
        in_->cv.notify_all();
        return true;
      }
    }
    auto wake = wakeOnDone(ctx);
    std::unique_lock lk(in_->mu);
    in_->cv.wait(lk, [&] { return in_->closed || in_->items.size() < in_->cap || ctx.Done(); });
    if (in_->closed || in_->items.size() >= in_->cap || ctx.Done()) return false;
    in_->items.push_back(std::forward<U>(v));
    in_->cv.notify_all();
    return true;
  }

  // Stops the wake-up when the wait is over; the callback holds only a weak reference, so a
  // late wake-up after the queue is gone does nothing.
  struct Wake {
    AfterFuncHandle h;
    ~Wake() { h.Stop(); }
  };
  Wake wakeOnDone(const Context& ctx) {
    std::weak_ptr<Inner> w = in_;
    return Wake{ctx.AfterFunc([w] {
      if (auto in = w.lock()) {
        std::lock_guard lk(in->mu);
        in->cv.notify_all();
      }
    })};
  }

  std::optional<T> popLocked() {
    if (in_->items.empty()) return std::nullopt;
    T v = std::move(in_->items.front());
    in_->items.pop_front();
    in_->cv.notify_all();
    return v;
  }

  std::shared_ptr<Inner> in_;
};

}  // namespace pelmora::base
