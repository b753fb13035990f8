#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include "internal/agent/process.h"

namespace pelmora::agent {

namespace {
// The most a single Read hands over.
constexpr size_t kReadChunk = 64 << 10;
}  // namespace

// Shared with the context callbacks of waiting readers, which may run after the pipe is gone.
struct InputPipe::State {
  std::mutex mu;
  std::condition_variable cv;
  std::string_view pending;   // guarded by mu: what the waiting writer still offers
  bool write_closed = false;  // guarded by mu
  bool read_closed = false;   // guarded by mu
};

InputPipe::InputPipe() : s_(std::make_shared<State>()) {}

base::Status InputPipe::Write(std::string_view data) {
  std::lock_guard writing(write_mu_);
  std::unique_lock lk(s_->mu);
  if (s_->write_closed || s_->read_closed) return base::Fail(ErrClosedPipe);
  if (data.empty()) return {};
  s_->pending = data;
  s_->cv.notify_all();
  s_->cv.wait(lk, [&] { return s_->pending.empty() || s_->write_closed || s_->read_closed; });
  if (s_->pending.empty()) return {};
  s_->pending = {};
  return base::Fail(ErrClosedPipe);
}

void InputPipe::Close() {
  std::lock_guard lk(s_->mu);
  s_->write_closed = true;
  s_->cv.notify_all();
}

void InputPipe::CloseRead() {
  std::lock_guard lk(s_->mu);
  s_->read_closed = true;
  s_->cv.notify_all();
}

base::Result<std::string> InputPipe::Read(const base::Context& ctx) {
  auto wake = ctx.AfterFunc([weak = std::weak_ptr<State>(s_)] {
    if (auto s = weak.lock()) {
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    }
  });
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] {
    return !s_->pending.empty() || s_->write_closed || s_->read_closed || ctx.Done();
  });
  // Stop never waits for the callback, which takes only the state's lock.
  wake.Stop();
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (s_->read_closed) return base::Fail(ErrClosedPipe);
  if (s_->write_closed) return std::string();
  size_t n = std::min(s_->pending.size(), kReadChunk);
  std::string out(s_->pending.substr(0, n));
  s_->pending.remove_prefix(n);
  if (s_->pending.empty()) s_->cv.notify_all();
  return out;
}

}  // namespace pelmora::agent
