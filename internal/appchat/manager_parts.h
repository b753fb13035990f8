#pragma once

// The chat manager's inner records, shared by its source files.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/appchat/manager.h"

namespace pelmora::appchat {

// An `error` event of the manager's own.
inline agent::Event errorEvent(std::string code) {
  return agent::Event{.Type = "error", .Code = std::move(code)};
}

// Whether a `run_token_ack` grants a token.
inline bool grants(const link::ServerMsg& msg) {
  return msg.OK.value_or(false) && !msg.Token.empty();
}

// What an operation must do outside the manager's lock (window events, link sends, the end
// report), collected while it holds the lock and run in the order collected once it is
// released. Declared before the lock, so whatever was collected also runs on an early way out.
class Manager::actions {
 public:
  actions() = default;
  actions(const actions&) = delete;
  actions& operator=(const actions&) = delete;
  ~actions() { run(); }

  void add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  // Runs what was collected so far, in order.
  void run() {
    std::vector<std::function<void()>> fns;
    fns.swap(fns_);
    for (auto& fn : fns) fn();
  }

 private:
  std::vector<std::function<void()>> fns_;
};

// One run of a prompt. The identity fields never change; the rest is guarded by the manager's
// mutex, but for `stop` and `wake`, which have their own.
struct Manager::run {
  std::string id;
  std::string chatID;
  std::string engine;
  std::vector<link::RunFile> files;
  std::optional<link::RunTarget> target;

  // This run's `run_token_ack`, when one came and was not taken yet (room for one: a second
  // answer while it waits is dropped).
  std::optional<link::ServerMsg> ack;
  bool issued = false;   // the service issued a token
  std::string reason;    // `app_closed` or `server_restarted` when the manager ended the run
  bool over = false;     // a final event (finished, or an error) has arrived
  bool stopped = false;  // a stop was requested
  std::optional<link::RunUsage> usage;
  base::Timer again;  // the second Stop to the runner, 300 ms after the first

  base::Latch stop;  // closed once when a stop is requested
  // Wakes the run's task while it waits for the link or the token: a stop, an answer, a poll
  // of the link or the end of the wait. Each wake-up only makes it look again.
  base::Queue<char> wake{8};

  void requestStop() {
    if (stop.Close()) wake.TryPush('s');
  }
};

// The runner's view of one run: its events and session go to the manager.
class Manager::sink final : public agent::Sink {
 public:
  sink(std::shared_ptr<Manager> m, std::shared_ptr<run> ru)
      : m_(std::move(m)), ru_(std::move(ru)) {}
  void Event(const std::string&, const agent::Event& ev) override { m_->fold(ru_, ev); }
  void Session(const std::string&, const std::string& ref) override { m_->session(ru_, ref); }

 private:
  std::shared_ptr<Manager> m_;
  std::shared_ptr<run> ru_;
};

}  // namespace pelmora::appchat
