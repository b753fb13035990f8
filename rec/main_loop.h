#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/context.h"

namespace pelmora::rec {

// The program's main run loop: runs posted jobs, timers and signal sources on the thread that
// calls Run (the main thread), one at a time.
//
// Signal sources: the first source of a signal installs a process-wide handler for it that
// only writes the signal's number into a pipe, which the running loop watches; each delivery
// then runs every source of that signal on the loop's thread. Until then the signal keeps its
// default effect; once handled it stays handled for the life of the process, a delivery with
// no source being dropped. One loop per process runs signal sources.
//
// THREAD SAFETY: Post, After, Quit and WatchSignal may be called from any thread; Run from one.
class MainLoop {
 public:
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs until Quit(); jobs posted and timers due before Run are taken up when it starts.
  void Run();
  // Makes Run return once the jobs and timers already due have run.
  void Quit();

  // Runs the job on the loop's thread, after the jobs posted before it.
  void Post(std::function<void()> job);
  // Runs fn on the loop's thread once d has passed (timers due at the same time in the order
  // they were added). A timer cannot be cancelled: its callback checks whether it is wanted.
  void After(base::Duration d, std::function<void()> fn);

  // A registration of a signal's handler; destroying it ends the registration (the handler
  // may still be running on the loop's thread at that moment). It must not outlive the loop.
  class SignalSource {
   public:
    SignalSource() = default;
    SignalSource(SignalSource&& o) noexcept : loop_(std::exchange(o.loop_, nullptr)), id_(o.id_) {}
    SignalSource& operator=(SignalSource&& o) noexcept;
    ~SignalSource();

   private:
    friend class MainLoop;
    SignalSource(MainLoop* loop, uint64_t id) : loop_(loop), id_(id) {}
    MainLoop* loop_ = nullptr;
    uint64_t id_ = 0;
  };
  // Runs handler on the loop's thread at each delivery of sig from now on.
  [[nodiscard]] SignalSource WatchSignal(int sig, std::function<void()> handler);

 private:
  void wake();
  void removeSource(uint64_t id);
  void takeSignals();

  int wake_fd_ = -1;
  std::mutex mu_;
  bool quit_ = false;
  std::vector<std::function<void()>> jobs_;
  std::multimap<base::TimePoint, std::function<void()>> timers_;
  struct Source {
    int sig;
    std::shared_ptr<std::function<void()>> handler;
  };
  std::map<uint64_t, Source> sources_;
  uint64_t next_source_ = 1;
};

}  // namespace pelmora::rec
