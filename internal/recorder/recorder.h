#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/desktop/hooks.h"

namespace pelmora::recorder {

// The settings of recording control; zero durations and unset operations take their defaults.
struct Config {
  // Finds the helper's executable (the app core passes Locate).
  std::function<base::Result<std::string>()> Locate;
  // The recordings folder (the app core passes DefaultDir).
  std::string Dir;
  // Entries added after the application's own environment when the helper starts.
  std::vector<std::string> Env;
  base::Duration ArmTimeout{};  // how long `start` waits for the window: 20 s
  base::Duration Slack{};       // added to a recording's length for the watchdog: 30 s
  base::Duration StopWait{};    // `stop` and `Halt` wait this long before killing: 20 s
  base::Duration CloseWait{};   // `Close` waits this long before killing: 10 s
  // After a kill (by `stop`), and after the watchdog's interrupt, the last wait: 5 s.
  base::Duration KillWait{};
  std::function<std::chrono::system_clock::time_point()> Now;  // the system clock
  std::function<void(std::string_view)> Log;                   // one app log line; none
};

struct job;

// Recording control: runs `pelmora-rec record` for `desktop_record`, follows its lines and keeps
// the last recordings of this run for `status` and `stop`. Thread-safe.
class Recorder : public desktop::Recorder {
 public:
  explicit Recorder(Config c);
  // Ends every helper still running and waits for the recording tasks.
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  bool Busy() override;
  void Close() override;
  void Halt() override;
  desktop::recordOutcome Record(const base::Context& ctx, const desktop::recordArgs& args) override;

 private:
  using jobPtr = std::shared_ptr<job>;
  desktop::recordOutcome start(const desktop::recordArgs& args);
  desktop::recordOutcome status(const base::Context& ctx, const std::string& id,
                                base::Duration wait);
  desktop::recordOutcome stop(const std::string& id);
  desktop::recordOutcome view(const jobPtr& j);
  jobPtr find(const std::string& id);
  void read(const jobPtr& j);
  void finish(const jobPtr& j, int code);
  void watchdog(const jobPtr& j, base::Duration limit);
  void log(std::string_view line) const;
  int64_t nowMs() const;

  Config c;
  std::mutex mu;
  jobPtr cur;                 // guarded by mu
  std::deque<jobPtr> recent;  // guarded by mu; oldest first, at most 8
  bool closed = false;        // guarded by mu
  // Ended when the recorder dies, so the watchdogs and killers waiting on it let go.
  base::Context life;
  base::CancelFunc endLife;
  base::TaskGroup tasks;  // last: its tasks use everything above
};

// A new recorder with the defaults applied; it starts nothing.
std::shared_ptr<Recorder> New(Config c);

}  // namespace pelmora::recorder
