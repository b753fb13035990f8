#include "rec/serial_queue.h"

#include <pthread.h>

#include "internal/base/latch.h"
#include "internal/base/thread.h"

namespace pelmora::rec {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = base::StartThread([this] { run(); });
  // Thread names hold 15 bytes; a longer label is only cut in the name.
  ::pthread_setname_np(thread_.native_handle(), label_.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void SerialQueue::post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& job) {
  base::Latch done;
  post([&] {
    job();
    done.Close();
  });
  done.Wait();
}

void SerialQueue::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace pelmora::rec
