#include "internal/runwatch/run_watch.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "internal/base/text.h"

namespace pelmora::runwatch {

namespace {

// The expiry timer runs just past the age limit, so the run it was set for is surely older.
constexpr base::Duration kExpirySlack = std::chrono::milliseconds(1);

}  // namespace

afterFn afterFunc(base::Clock& clock) {
  return [&clock](base::Duration d, std::function<void()> action) -> stopFn {
    // Released rather than stopped when the last stop operation goes, so a timer whose stop
    // operation is dropped still runs, as its caller may expect.
    std::shared_ptr<base::Timer> t(new base::Timer(clock.After(d, std::move(action))),
                                   [](base::Timer* p) {
                                     p->Release();
                                     delete p;
                                   });
    return [t] { return t->Stop(); };
  };
}

std::shared_ptr<runWatch> newRunWatch(base::Clock& now, afterFn after, fireFn fire, Config config) {
  if (!after) after = afterFunc(now);
  return std::make_shared<runWatch>(now, std::move(after), std::move(fire), config,
                                    runWatch::key());
}

runWatch::runWatch(base::Clock& now, afterFn after, fireFn fire, Config config, key)
    : now_(now),
      after_(std::move(after)),
      fire_(std::move(fire)),
      endDelay_(config.EndDelay > base::Duration::zero() ? config.EndDelay : kEndDelay),
      maxAge_(config.Expiry > base::Duration::zero() ? config.Expiry : kExpiry) {}

runWatch::~runWatch() {
  // Timer actions hold the watch weakly and would find nothing to do; stopping them spares
  // the clock their wait.
  for (auto& [id, r] : recs_) stop(r);
  if (expiry_) expiry_->stop();
}

// ---- internal steps (mu_ held) ----

void runWatch::expire() {
  const base::TimePoint now = now_.Now();
  std::erase_if(recs_, [&](const auto& kv) {
    const runRec& r = kv.second;
    return !r.ending && !r.held && now - r.at > maxAge_;
  });
}

void runWatch::stop(runRec& r) {
  if (r.ending) r.ending->stop();
  if (r.held) r.held->stop();
  r.ending.reset();
  r.held.reset();
}

runWatch::timerPtr runWatch::start(base::Duration d, timerAction action) {
  auto h = std::make_shared<runTimer>();
  // The action gets its handle weakly: a handle the watch dropped is no longer current, and
  // the timer's closure must not keep the handle (and through it the timer) alive.
  std::weak_ptr<runTimer> weak = h;
  h->stop = after_(std::max(d, base::Duration::zero()),
                   [weak, action = std::move(action)] { action(weak); });
  return h;
}

runWatch::timerAction runWatch::endAction(const std::string& chatId, uint64_t seq) {
  return [w = weak_from_this(), chatId, seq](const std::weak_ptr<runTimer>& h) {
    if (auto self = w.lock()) self->timerEnd(chatId, seq, h);
  };
}

void runWatch::fireEnd(recMap::iterator it, std::string_view kind) {
  stop(it->second);
  fires_.push_back(runFire{it->first, std::string(kind), std::move(it->second.title)});
  recs_.erase(it);
}

std::vector<std::string> runWatch::ids() const {
  std::vector<std::pair<uint64_t, std::string>> bySeq;
  bySeq.reserve(recs_.size());
  for (const auto& [id, r] : recs_) bySeq.emplace_back(r.seq, id);
  std::ranges::sort(bySeq);
  std::vector<std::string> out;
  out.reserve(bySeq.size());
  for (auto& [seq, id] : bySeq) out.push_back(std::move(id));
  return out;
}

void runWatch::arm() {
  std::optional<base::TimePoint> due;
  for (const auto& [id, r] : recs_) {
    if (r.ending || r.held) continue;
    const base::TimePoint t = r.at + maxAge_ + kExpirySlack;
    if (!due || t < *due) due = t;
  }
  if (expiry_ && due && *due == expiryAt_) return;
  if (expiry_) {
    expiry_->stop();
    expiry_.reset();
  }
  if (!due) return;
  expiryAt_ = *due;
  expiry_ = start(*due - now_.Now(), [w = weak_from_this()](const std::weak_ptr<runTimer>& h) {
    if (auto self = w.lock()) self->expiryEnd(h);
  });
}

void runWatch::end(std::unique_lock<std::mutex>& lk) {
  arm();
  std::vector<runFire> fires = std::move(fires_);
  fires_.clear();
  const bool wasBusy = busy_;
  busy_ = !recs_.empty();
  const bool wentIdle = wasBusy && !busy_;
  std::function<void()> idle = wentIdle ? idle_ : nullptr;
  lk.unlock();
  if (fire_) {
    for (const runFire& f : fires) fire_(f.chatID, f.kind, f.title);
  }
  if (idle) idle();
}

// ---- timer actions ----

void runWatch::timerEnd(const std::string& chatId, uint64_t seq, const std::weak_ptr<runTimer>& h) {
  std::unique_lock lk(mu_);
  const timerPtr mine = h.lock();
  auto it = recs_.find(chatId);
  if (mine && it != recs_.end() && it->second.seq == seq &&
      (mine == it->second.ending || mine == it->second.held)) {
    fireEnd(it, kDone);
  }
  end(lk);
}

void runWatch::expiryEnd(const std::weak_ptr<runTimer>& h) {
  std::unique_lock lk(mu_);
  const timerPtr mine = h.lock();
  if (mine && mine == expiry_) {
    expiry_.reset();
    expire();
  }
  end(lk);
}

// ---- operations ----

void runWatch::sent(const std::string& chatId, const std::string& title) {
  std::unique_lock lk(mu_);
  expire();
  auto it = recs_.find(chatId);
  if (it != recs_.end()) stop(it->second);
  ++seq_;
  recs_.insert_or_assign(chatId, runRec{.title = title, .at = now_.Now(), .seq = seq_});
  end(lk);
}

void runWatch::event(const std::string& chatId, std::string_view type, bool stopped) {
  std::unique_lock lk(mu_);
  expire();
  auto it = recs_.find(chatId);
  if (it == recs_.end()) {
    end(lk);
    return;
  }
  runRec& r = it->second;
  if (type == kDone) {
    stop(r);
    if (stopped) {
      recs_.erase(it);
    } else {
      r.check = false;
      r.ending = start(endDelay_, endAction(chatId, r.seq));
    }
  } else if (type == kError) {
    fireEnd(it, kError);
  } else if (type == "status" || type == "text_delta" || type == "tool_start") {
    stop(r);
  }
  end(lk);
}

void runWatch::state(const std::vector<quickRow>& rows, const std::string& chatId, bool isError) {
  std::unique_lock lk(mu_);
  expire();
  std::map<std::string_view, const quickRow*> byId;
  for (const quickRow& row : rows) byId.insert_or_assign(row.chatId, &row);
  const std::string_view kind = isError ? kError : kDone;
  for (const std::string& id : ids()) {
    auto it = recs_.find(id);
    if (it == recs_.end()) continue;
    runRec& r = it->second;
    auto found = byId.find(id);
    const quickRow* row = found == byId.end() ? nullptr : found->second;
    if (row != nullptr && !base::text::TrimSpace(row->title).empty()) r.title = row->title;
    if (row != nullptr && row->running) {
      stop(r);
      r.check = false;
      continue;
    }
    const bool about = !chatId.empty() && chatId == id;
    if (r.held) {
      if (about) fireEnd(it, kind);
    } else if (r.check) {
      r.check = false;
      if (row == nullptr) {
        // The chat is gone from the service: nothing to tell.
        stop(r);
        recs_.erase(it);
      } else if (about) {
        fireEnd(it, kind);
      } else {
        r.held = start(endDelay_, endAction(id, r.seq));
      }
    }
  }
  for (auto& [id, r] : recs_) r.check = false;
  end(lk);
}

std::vector<std::string> runWatch::reconnected() {
  std::unique_lock lk(mu_);
  expire();
  std::vector<std::tuple<base::TimePoint, uint64_t, std::string>> checked;
  for (auto& [id, r] : recs_) {
    r.check = !r.ending;
    if (r.check) checked.emplace_back(r.at, r.seq, id);
  }
  // Newest first; runs sent at the same time in the order they were sent.
  std::ranges::sort(checked, [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    return std::get<1>(a) < std::get<1>(b);
  });
  std::vector<std::string> out;
  for (auto& c : checked) {
    if (out.size() == kMaxReconnected) break;
    out.push_back(std::move(std::get<2>(c)));
  }
  end(lk);
  return out;
}

bool runWatch::active() {
  std::lock_guard lk(mu_);
  const base::TimePoint now = now_.Now();
  return std::ranges::any_of(recs_, [&](const auto& kv) {
    const runRec& r = kv.second;
    return now - r.at <= maxAge_ || r.ending || r.held;
  });
}

void runWatch::onIdle(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  idle_ = std::move(hook);
}

}  // namespace pelmora::runwatch
