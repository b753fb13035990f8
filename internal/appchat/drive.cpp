// Driving a run: the wait for an engine update, the run token, the engine's events folded into
// the chat, the end of the run, and the person's stop.

#include <atomic>
#include <chrono>
#include <utility>

#include "internal/appchat/apply.h"
#include "internal/appchat/manager.h"
#include "internal/appchat/manager_parts.h"

namespace pelmora::appchat {

using namespace std::chrono_literals;

namespace {

// How often a run waiting for the link looks again.
constexpr base::Duration kLinkPoll = 100ms;
// The second Stop of a person's stop reaches an engine started just after the first.
constexpr base::Duration kStopAgain = 300ms;

// The run's error code for a refused token.
std::string refusalCode(std::string_view error) {
  if (error == "too_many") return "busy";
  if (error == "device_off" || error == "locked") return std::string(error);
  return "internal";
}

}  // namespace

void Manager::drive(const std::shared_ptr<run>& ru, agent::Spec spec) {
  // The task holds the manager, so `this` outlives the guard.
  struct counted {
    Manager* m;
    ~counted() { m->taskDone(); }
  } count{this};

  if (o_.Hold) {
    const std::string code = o_.Hold(ru->engine, ru->stop);
    if (ru->stop.Closed()) return finish(ru, std::nullopt);
    if (!code.empty()) return finish(ru, errorEvent(code));
  }
  std::optional<link::ServerMsg> grant = awaitToken(ru);
  if (!grant) return;
  bool stopped;
  {
    std::lock_guard lk(mu_);
    stopped = ru->stopped || ru->stop.Closed();
  }
  // The token goes back to the service in finish.
  if (stopped) return finish(ru, std::nullopt);
  spec.RunToken = std::move(grant->Token);
  spec.McpURL = std::move(grant->McpURL);
  spec.Memo = std::move(grant->Memo);
  sink s(self_.lock(), ru);
  o_.Runner->Run(ctx_, spec, s);
  finish(ru, std::nullopt);
}

std::optional<link::ServerMsg> Manager::awaitToken(const std::shared_ptr<run>& ru) {
  // One limit for the link and the answer together.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  base::Queue<char> wake = ru->wake;
  base::Timer limit = clock_.After(o_.TokenWait, [expired, wake]() mutable {
    expired->store(true);
    wake.TryPush('t');
  });
  base::Timer poll;
  bool asked = false;
  for (;;) {
    // The manager's context ends only after Close stopped every run.
    if (ru->stop.Closed() || ctx_.Done()) {
      finish(ru, std::nullopt);
      return std::nullopt;
    }
    if (expired->load()) {
      finish(ru, errorEvent("server_not_ready"));
      return std::nullopt;
    }
    if (!asked) {
      bool on;
      std::vector<std::string> active;
      {
        std::lock_guard lk(mu_);
        on = online_;
        if (on) {
          for (const auto& [id, r] : byRun_) active.push_back(id);
        }
      }
      if (on) {
        if (!o_.Link->SendRunToken(ru->id, active, ru->chatID, ru->files, ru->target, ru->engine)) {
          finish(ru, errorEvent("server_not_ready"));
          return std::nullopt;
        }
        asked = true;
        poll.Stop();
      } else {
        poll = clock_.After(kLinkPoll, [wake]() mutable { wake.TryPush('p'); });
      }
    } else {
      std::optional<link::ServerMsg> answer;
      {
        std::lock_guard lk(mu_);
        answer = std::move(ru->ack);
        ru->ack.reset();
        // Issued the moment it leaves the queue: whoever finishes the run gives it back.
        if (answer && grants(*answer)) ru->issued = true;
      }
      if (answer) {
        if (grants(*answer)) return answer;
        finish(ru, errorEvent(refusalCode(answer->Error)));
        return std::nullopt;
      }
    }
    (void)wake.Pop(ctx_);
  }
}

void Manager::fold(const std::shared_ptr<run>& ru, const agent::Event& ev) {
  actions after;
  bool upload = false;
  {
    std::unique_lock lk(mu_);
    if (ev.Finished || ev.Type == "error") ru->over = true;
    if (ev.Usage) {
      ru->usage = link::RunUsage{
          .In = ev.Usage->In, .CW = ev.Usage->CW, .CR = ev.Usage->CR, .Out = ev.Usage->Out};
    }
    if (ev.Type == "done") return;
    auto chat = live_.find(ru->chatID);
    if (chat == live_.end()) return;
    // Events the runner still delivers after the run was finished are ignored.
    if (auto it = byRun_.find(ru->id); it == byRun_.end() || it->second != ru) return;
    // The engine layer hid the run token in the event before it reached here.
    Apply(chat->second.Items, ev);
    emitChatLocked(after, ru->chatID, ev);
    chat->second.Updated = nowMs();
    touch(ru->chatID);
    // A streaming answer is uploaded at tool steps and at the end, not at every piece.
    upload = ev.Type != "text_delta";
  }
  after.run();
  if (upload) up_->pump(ru->chatID);
}

void Manager::session(const std::shared_ptr<run>& ru, const std::string& ref) {
  std::lock_guard lk(mu_);
  if (auto it = byRun_.find(ru->id); it == byRun_.end() || it->second != ru) return;
  auto chat = live_.find(ru->chatID);
  if (chat == live_.end() || chat->second.Session == ref) return;
  chat->second.Session = ref;
  touch(ru->chatID);
}

void Manager::finish(const std::shared_ptr<run>& ru, std::optional<agent::Event> final) {
  actions after;
  std::vector<std::string> grew;
  {
    std::unique_lock lk(mu_);
    auto it = byRun_.find(ru->id);
    if (it == byRun_.end() || it->second != ru) return;
    byRun_.erase(it);
    if (auto r = runs_.find(ru->chatID); r != runs_.end() && r->second == ru) runs_.erase(r);
    // The token goes back: the run's own, or one granted after the run gave up waiting. Until
    // its `run_end` is written it stays owed in the record of runs, for the next start after a
    // crash; a run without one leaves the record with its chat's save below.
    const bool owes = ru->issued || (ru->ack && grants(*ru->ack));
    if (owes) {
      owed_.insert_or_assign(ru->id, owedEnd{.usage = ru->usage, .sending = true});
    } else {
      owed_.erase(ru->id);
    }

    // The chat stays loaded while it has a run.
    if (auto found = live_.find(ru->chatID); found != live_.end()) {
      Chat& chat = found->second;
      std::vector<agent::Event> shown;
      for (Item& item : chat.Items) {
        if (item.Kind != kTool || item.OK) continue;
        item.OK = false;
        shown.push_back(agent::Event{.Type = "tool_end", .OK = false});
      }
      // The manager's own reason wins unless the engine's final event came first.
      std::optional<agent::Event> last;
      if (!ru->reason.empty() && !ru->over) {
        last = errorEvent(ru->reason);
      } else {
        last = std::move(final);
      }
      if (last) {
        Apply(chat.Items, *last);
        shown.push_back(std::move(*last));
      }
      const bool failed = !chat.Items.empty() && chat.Items.back().Kind == kError;
      End end{.ChatID = chat.ID,
              .Engine = chat.Engine,
              .Code = failed ? chat.Items.back().Code : std::string(),
              .Title = chat.Title,
              .Failed = failed,
              .Stopped = ru->stopped && ru->reason.empty()};
      chat.Updated = nowMs();
      touch(ru->chatID);
      grew = flushLocked();  // may unload the chat

      for (const agent::Event& ev : shown) emitChatLocked(after, ru->chatID, ev);
      emitChatsLocked(after);
      if (o_.Ended && !closed_) after.add([ended = o_.Ended, end = std::move(end)] { ended(end); });
    }

    if (owes) {
      after.add([this, id = ru->id, usage = ru->usage] { sendOwedEnds({{id, usage}}); });
    }
  }
  after.run();
  up_->pump(ru->chatID);
  for (const std::string& id : grew) {
    if (id != ru->chatID) up_->pump(id);
  }
}

void Manager::Stop(std::string_view chatId) {
  std::shared_ptr<run> ru;
  {
    std::lock_guard lk(mu_);
    auto it = runs_.find(chatId);
    if (it == runs_.end()) return;
    ru = it->second;
    ru->stopped = true;
    ru->again = clock_.After(kStopAgain, [runner = o_.Runner, id = ru->id] { runner->Stop(id); });
  }
  ru->requestStop();
  o_.Runner->Stop(ru->id);
}

}  // namespace pelmora::appchat
