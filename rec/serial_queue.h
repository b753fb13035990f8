#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pelmora::rec {

// A serial queue: jobs run one at a time, in the order they were posted, on one thread the
// queue owns, so state touched only by its jobs needs no lock.
//
// THREAD SAFETY: `post` and `sync` may be called from any thread but the queue's own (`sync`
// from a job would wait for itself). Destroying the queue runs the jobs already posted and
// joins its thread; it must not be destroyed by one of its jobs.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Runs the job on the queue's thread after every job posted before it.
  void post(std::function<void()> job);
  // Runs the job as `post` does and waits until it has run.
  void sync(const std::function<void()>& job);

 private:
  void run();

  const std::string label_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace pelmora::rec
