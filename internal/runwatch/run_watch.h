#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/timer.h"

// Follows the quick view's runs, which execute on the service, from what passes through the
// quick relay, so that an end-of-run notice can be raised when one ends (also while the window
// is closed) and the quick traffic is kept while a run is still going.
namespace pelmora::runwatch {

// The quiet time after a `done` event (or after a chat list showed a run not running) before
// the run counts as ended: more activity of the same run within it means it goes on.
inline constexpr base::Duration kEndDelay = std::chrono::seconds(2);
// A run without a pending end is dropped silently once it was sent longer ago than this.
inline constexpr base::Duration kExpiry = std::chrono::minutes(30);
// At most this many chats are given to resynchronise after the link came back.
inline constexpr size_t kMaxReconnected = 3;

// The kinds of end-of-run notice.
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kError = "error";

// One row of the service's chat list in a quick `chat_state` message.
struct quickRow {
  std::string chatId;
  std::string title;
  bool running = false;
};

// Stops a timer; true when it stopped it before its action ran.
using stopFn = std::function<bool()>;
// Runs an action once after a duration, never on the calling thread before it returns, and
// gives back the operation that stops it. Dropping the stop operation does not stop the timer.
using afterFn = std::function<stopFn(base::Duration, std::function<void()>)>;
// Told of each run that ended: its chat id, the kind (kDone or kError) and its title.
using fireFn = std::function<void(const std::string& chatId, const std::string& kind,
                                  const std::string& title)>;

// The timer function over a clock's timers. The actions run on the clock's timer task (on the
// advancing thread for a FakeClock), so they must be short. The clock must outlive its timers.
afterFn afterFunc(base::Clock& clock);

// The watch's durations; zero or less means the default.
struct Config {
  base::Duration EndDelay{};  // kEndDelay
  base::Duration Expiry{};    // kExpiry
};

class runWatch;

// A watch that follows no run. `now` gives the time and must outlive the watch; `after` empty
// means afterFunc(now); `fire` may be empty (notices are then dropped). Timer actions hold the
// watch weakly, and dropping the last handle stops its pending timers.
std::shared_ptr<runWatch> newRunWatch(base::Clock& now, afterFn after, fireFn fire,
                                      Config config = {});

// THREAD SAFETY: every operation may be called from any task and takes the watch's one mutex.
// `fire` and the idle hook may call back into the watch: they are called only after the mutex
// is released, on the task whose operation (or timer action) ended the run or the last run. `after`
// and the stop operations it gives are called with the mutex held, so they must not run an action
// on the calling thread or wait for a running one.
class runWatch : public std::enable_shared_from_this<runWatch> {
  struct key {
    explicit key() = default;
  };

 public:
  runWatch(base::Clock& now, afterFn after, fireFn fire, Config config, key);
  ~runWatch();
  runWatch(const runWatch&) = delete;
  runWatch& operator=(const runWatch&) = delete;

  // A run was sent for the chat, with its title; it replaces a run followed for the same chat.
  void sent(const std::string& chatId, const std::string& title);
  // A chat event relayed from the service: its type and whether the person stopped the run.
  void event(const std::string& chatId, std::string_view type, bool stopped);
  // A chat list relayed from the service; `chatId` is the chat whose last item settled (empty
  // when none did) and `isError` whether that item was an error.
  void state(const std::vector<quickRow>& rows, const std::string& chatId, bool isError);
  // The link came back: the chats to resynchronise, newest run first, at most kMaxReconnected.
  std::vector<std::string> reconnected();
  // Whether a run is still followed (without dropping the expired ones).
  bool active();
  // Sets the hook called each time the watch goes from following runs to following none.
  void onIdle(std::function<void()> hook);

  friend std::shared_ptr<runWatch> newRunWatch(base::Clock&, afterFn, fireFn, Config);

 private:
  struct runTimer {
    stopFn stop;
  };
  using timerPtr = std::shared_ptr<runTimer>;
  using timerAction = std::function<void(const std::weak_ptr<runTimer>&)>;

  struct runRec {
    std::string title;
    base::TimePoint at;  // when it was sent; never renewed
    uint64_t seq = 0;
    timerPtr ending;     // the pending end after a `done` event
    timerPtr held;       // the pending end after a chat list showed it not running
    bool check = false;  // to be checked against the next chat list
  };
  using recMap = std::map<std::string, runRec, std::less<>>;

  struct runFire {
    std::string chatID;
    std::string kind;
    std::string title;
  };

  // All of these run with mu_ held.
  void expire();
  static void stop(runRec& r);
  timerPtr start(base::Duration d, timerAction action);
  timerAction endAction(const std::string& chatId, uint64_t seq);
  void fireEnd(recMap::iterator it, std::string_view kind);
  std::vector<std::string> ids() const;
  void arm();
  // Arms, takes the notices and releases the lock, then delivers the notices and the idle call.
  void end(std::unique_lock<std::mutex>& lk);

  // Timer actions; they take mu_ themselves.
  void timerEnd(const std::string& chatId, uint64_t seq, const std::weak_ptr<runTimer>& h);
  void expiryEnd(const std::weak_ptr<runTimer>& h);

  base::Clock& now_;
  const afterFn after_;
  const fireFn fire_;
  const base::Duration endDelay_;
  const base::Duration maxAge_;
  std::mutex mu_;
  recMap recs_;
  uint64_t seq_ = 0;
  std::vector<runFire> fires_;
  bool busy_ = false;
  std::function<void()> idle_;
  timerPtr expiry_;           // the pending expiry timer
  base::TimePoint expiryAt_;  // when it runs
};

}  // namespace pelmora::runwatch
