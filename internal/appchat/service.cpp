// The manager and the service link: going online and offline, the service's restarts, and the
// answers to run token requests.

#include <utility>

#include "internal/appchat/ids.h"
#include "internal/appchat/manager.h"
#include "internal/appchat/manager_parts.h"

namespace pelmora::appchat {

void Manager::OnServer(const link::ServerMsg& msg) {
  if (msg.T == "ready") {
    ready(msg.BootID);
  } else if (msg.T == "chat_gone") {
    up_->gone(msg.ChatID);
  } else if (msg.T == "chat_put_ack") {
    up_->putAck(msg);
  } else if (msg.T == "run_token_ack") {
    tokenAnswer(msg);
  }
}

void Manager::ready(const std::string& bootId) {
  actions after;
  std::vector<std::shared_ptr<run>> voided;
  std::set<std::string, std::less<>> dels;
  std::set<std::string, std::less<>> pending;
  std::vector<std::pair<std::string, std::optional<link::RunUsage>>> owed;
  {
    std::lock_guard lk(mu_);
    online_ = true;
    // The first boot id known never counts as a restart; a `ready` without one says nothing.
    const bool restarted = !bootId.empty() && !boot_.empty() && bootId != boot_;
    if (!bootId.empty()) boot_ = bootId;
    if (restarted) {
      // The restart voided every token handed out; runs still waiting for one ask again.
      for (const auto& [id, ru] : byRun_) {
        if (!ru->issued) continue;
        if (!ru->stopped) {
          ru->reason = "server_restarted";
          ru->stopped = true;
        }
        voided.push_back(ru);
      }
    }
    up_->readyLocked();
    dels.swap(delLeft_);
    ensureIndex(after);
    pending = pend_;
    // Tokens of runs that ended without their `run_end` written: cut short by a crash before
    // this start, or ended while the link was down.
    for (auto& [id, end] : owed_) {
      if (byRun_.contains(id) || end.sending) continue;
      end.sending = true;
      owed.emplace_back(id, end.usage);
    }
  }
  after.run();
  for (const auto& ru : voided) {
    ru->requestStop();
    o_.Runner->Stop(ru->id);
  }
  // A notice that fails here is not queued again.
  for (const std::string& id : dels) (void)o_.Link->SendChatDel(id);
  if (!owed.empty()) sendOwedEnds(std::move(owed));
  for (const std::string& id : pending) up_->pump(id);
}

void Manager::Down() {
  std::lock_guard lk(mu_);
  online_ = false;
  up_->downLocked();
}

void Manager::tokenAnswer(const link::ServerMsg& msg) {
  bool known = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = byRun_.find(msg.RunID); it != byRun_.end()) {
      known = true;
      run& ru = *it->second;
      // Room for one answer: a second one while the first waits is dropped.
      if (!ru.ack) {
        ru.ack = msg;
        ru.wake.TryPush('a');
      }
    }
  }
  // A token nobody will use goes back to the service at once.
  if (!known && grants(msg) && ValidID(msg.RunID)) (void)o_.Link->SendRunEnd(msg.RunID, {});
}

}  // namespace pelmora::appchat
