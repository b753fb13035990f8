#include "internal/appchat/manager.h"

#include <chrono>
#include <tuple>
#include <utility>

#include "internal/appchat/apply.h"
#include "internal/appchat/ids.h"
#include "internal/appchat/manager_parts.h"
#include "internal/appchat/run_record.h"

namespace pelmora::appchat {

using namespace std::chrono_literals;
namespace json = base::json;

namespace {

constexpr base::Duration kTokenWait = 10s;
constexpr base::Duration kFlushEvery = 1s;
// A save that failed is tried again after this many FlushEvery.
constexpr int kRetryFlushes = 5;
// The list keeps this many chats, and none older than a week (but chats with a run).
constexpr size_t kMaxChats = 300;
constexpr int64_t kKeepMs = 7LL * 24 * 60 * 60 * 1000;
// Room for the end of a run in a chat of up to about this size.
constexpr uint64_t kReserveSize = 1 << 20;

// An event as the window receives it: the engine event's members, and the prompt's images.
struct shownEvent {
  std::string Type;
  std::string Text;
  std::string Name;
  std::string Summary;
  std::optional<bool> OK;
  std::string Code;
  std::string Detail;
  std::vector<AttachMeta> Attachments;

  static constexpr auto kJsonFields = std::make_tuple(
      json::F("type", &shownEvent::Type), json::F("text", &shownEvent::Text, json::kOmitEmpty),
      json::F("name", &shownEvent::Name, json::kOmitEmpty),
      json::F("summary", &shownEvent::Summary, json::kOmitEmpty),
      json::F("ok", &shownEvent::OK, json::kOmitEmpty),
      json::F("code", &shownEvent::Code, json::kOmitEmpty),
      json::F("detail", &shownEvent::Detail, json::kOmitEmpty),
      json::F("attachments", &shownEvent::Attachments, json::kOmitEmpty));
};

// The value of the window's `chat` event.
struct chatEvent {
  std::string ChatID;
  shownEvent Ev;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("chatId", &chatEvent::ChatID), json::F("ev", &chatEvent::Ev));
};

Options withDefaults(Options o) {
  if (!o.Lang) o.Lang = [] { return std::string("ko"); };
  if (!o.Log) o.Log = [](std::string_view) {};
  if (o.TokenWait == base::Duration::zero()) o.TokenWait = kTokenWait;
  if (o.FlushEvery == base::Duration::zero()) o.FlushEvery = kFlushEvery;
  // AckWait and BusyRetry get their defaults in the upload part.
  return o;
}

}  // namespace

std::shared_ptr<Manager> New(Options options) {
  auto m = std::make_shared<Manager>(std::move(options), Manager::key{});
  m->self_ = m;
  UploadHost& host = *m;
  m->up_ = std::make_unique<Uploader>(m->mu_, host, *m->o_.Link, m->clock_, std::weak_ptr<void>(m),
                                      UploadOptions{.AckWait = m->o_.AckWait,
                                                    .BusyRetry = m->o_.BusyRetry,
                                                    .Lang = m->o_.Lang,
                                                    .Log = m->o_.Log});
  // The handle shares the manager's life with the references its tasks and timers hold; when
  // the last handle goes, whatever still runs is ended and waited for, so a task never ends up
  // holding the last reference (and destroying the group it runs in).
  Manager* raw = m.get();
  return std::shared_ptr<Manager>(raw, [m = std::move(m)](Manager*) mutable {
    m->Close();
    m->cancel_();
    m->tasks_.Close();
    m->tasks_.Wait();
    m.reset();
  });
}

Manager::Manager(Options options, key)
    : o_(withDefaults(std::move(options))),
      st_(o_.Dir),
      clock_(o_.Clock != nullptr ? *o_.Clock : base::RealClock()),
      room_(o_.Reserve, o_.ReserveSize != 0 ? o_.ReserveSize : kReserveSize) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

Manager::~Manager() = default;

int64_t Manager::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch())
      .count();
}

std::string Manager::lang() const { return o_.Lang(); }

void Manager::log(std::string_view line) const { o_.Log(line); }

// --- the chat list ----------------------------------------------------------------------------

void Manager::ensureIndex(actions& after) {
  if (index_) return;
  index_.emplace();
  const std::vector<std::string> broken = st_.all([this](Chat&& c) {
    if (c.pending()) pend_.insert(c.ID);
    (*index_)[c.ID] = c.summary();
  });
  for (const std::string& name : broken) log("대화 파일을 못 읽어 넘김: " + name);
  recoverLocked();
  takeRoomLocked();
  prune(after);
}

void Manager::recoverLocked() {
  if (o_.RunsFile.empty()) return;
  auto record = readRunRecord(o_.RunsFile);
  if (!record) {
    // Replaced whole at the next write; until then no cut run of it can be closed.
    log("실행 중인 대화 기록이 깨져 넘김: " + o_.RunsFile + " (" + record.error().Text() + ")");
    return;
  }
  running_ = std::move(record->chats);
  // Their `run_end` goes at `ready`, without token counts: none were kept.
  for (const std::string& id : record->runs) owed_.try_emplace(id);
  if (running_.empty()) return;
  const chatIDs cut = running_;
  std::vector<std::string> grew;  // pumped at `ready`, which follows or built this list
  bool gone = false;
  for (const std::string& id : cut) {
    Chat* chat = keepChat(id);
    if (chat == nullptr) {
      log("실행이 끊긴 대화를 찾지 못해 넘김: " + id);
      running_.erase(id);
      gone = true;
      continue;
    }
    for (Item& item : chat->Items) {
      if (item.Kind == kTool && !item.OK) item.OK = false;
    }
    Apply(chat->Items, errorEvent("app_closed"));
    chat->Updated = nowMs();
    touch(id);
    (void)saveLocked(id, grew);  // a chat saved leaves the record
  }
  if (gone) (void)writeRunsLocked();
}

bool Manager::writeRunsLocked() {
  if (o_.RunsFile.empty()) return true;
  runRecord record{.chats = running_};
  for (const auto& [id, end] : owed_) record.runs.insert(id);
  if (auto st = writeRunRecord(o_.RunsFile, record); !st) {
    if (!runsBad_) log("실행 중인 대화 기록을 못 씀: " + st.error().Text());
    runsBad_ = true;
    return false;
  }
  runsBad_ = false;
  return true;
}

bool Manager::keepPromptLocked(const Chat& chat, const std::string& runId) {
  // The record first: a chat file holding the prompt is then always named in it.
  const bool named = running_.insert(chat.ID).second;
  const bool owed = owed_.try_emplace(runId).second;
  if (!writeRunsLocked()) {
    if (named) running_.erase(chat.ID);
    if (owed) owed_.erase(runId);
    log("실행 중인 대화 기록을 못 써 말을 받지 않음");
    return false;
  }
  if (auto st = st_.save(chat); !st) {
    log("대화 파일을 못 써 말을 받지 않음: " + st.error().Text());
    if (named) running_.erase(chat.ID);
    if (owed) owed_.erase(runId);
    if (named || owed) (void)writeRunsLocked();
    return false;
  }
  return true;
}

void Manager::sendOwedEnds(
    std::vector<std::pair<std::string, std::optional<link::RunUsage>>> ends) {
  std::vector<std::pair<std::string, bool>> results;
  for (const auto& [id, usage] : ends) results.emplace_back(id, !!o_.Link->SendRunEnd(id, usage));
  std::lock_guard lk(mu_);
  bool changed = false;
  for (const auto& [id, sent] : results) {
    auto it = owed_.find(id);
    if (it == owed_.end()) continue;
    if (sent) {
      owed_.erase(it);
      changed = true;
    } else {
      // Stays owed and goes at the next `ready`.
      it->second.sending = false;
    }
  }
  if (changed) (void)writeRunsLocked();
}

void Manager::prune(actions& after) {
  const std::vector<Summary> rows = summariesLocked();
  const int64_t oldest = nowMs() - kKeepMs;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Summary& row = rows[i];
    if ((i >= kMaxChats || row.Updated < oldest) && !runs_.contains(row.ID)) {
      dropLocked(row.ID, after);
    }
  }
}

void Manager::dropLocked(const std::string& id, actions& after) {
  if (auto st = st_.remove(id); !st) log("대화 파일을 못 지움: " + st.error().Text());
  if (index_) index_->erase(id);
  pend_.erase(id);
  live_.erase(id);
  saved_.erase(id);
  dirty_.erase(id);
  badSave_.erase(id);
  up_->dropLocked(id);
  if (running_.erase(id) > 0) (void)writeRunsLocked();
  if (!online_) {
    delLeft_.insert(id);
    return;
  }
  after.add([this, id] {
    if (o_.Link->SendChatDel(id)) return;
    std::lock_guard lk(mu_);
    delLeft_.insert(id);
  });
}

std::vector<Summary> Manager::summariesLocked() const {
  std::vector<Summary> rows;
  if (!index_) return rows;
  rows.reserve(index_->size());
  for (const auto& [id, row] : *index_) {
    rows.push_back(row);
    rows.back().Running = runs_.contains(id);
  }
  sortSummaries(rows);
  return rows;
}

Chat* Manager::chatLocked(std::string_view id, std::optional<Chat>& holder) {
  if (auto it = live_.find(id); it != live_.end()) return &it->second;
  if (!index_ || !index_->contains(id)) return nullptr;
  auto chat = st_.load(id);
  if (!chat) {
    log("대화 파일을 못 읽음: " + chat.error().Text());
    return nullptr;
  }
  holder = std::move(*chat);
  return &*holder;
}

void Manager::touch(std::string_view id) {
  auto it = live_.find(id);
  if (it == live_.end()) return;
  const Chat& chat = it->second;
  if (index_) (*index_)[chat.ID] = chat.summary();
  // A run whose end is not on disk yet still runs for the service.
  const auto file = saved_.find(chat.ID);
  const bool fileRuns = file != saved_.end() && file->second.running;
  if (chat.pending() || runs_.contains(chat.ID) || fileRuns) {
    pend_.insert(chat.ID);
  } else {
    pend_.erase(chat.ID);
  }
  dirty_.insert(chat.ID);
  if (!flushT_.Armed() && !shut_) armFlushLocked(o_.FlushEvery);
}

// --- saving -------------------------------------------------------------------------------------

void Manager::armFlushLocked(base::Duration after) {
  const uint64_t gen = ++flushGen_;
  flushT_ = clock_.After(after, [w = self_, gen] {
    if (auto m = w.lock()) m->flush(gen);
  });
}

void Manager::flush(uint64_t gen) {
  std::vector<std::string> grew;
  {
    std::lock_guard lk(mu_);
    // A save made meanwhile forgot this timer.
    if (gen != flushGen_) return;
    grew = flushLocked();
  }
  for (const std::string& id : grew) up_->pump(id);
}

std::vector<std::string> Manager::flushLocked() {
  flushT_.Stop();
  flushT_ = base::Timer();
  ++flushGen_;
  std::vector<std::string> grew;
  const std::vector<std::string> ids(dirty_.begin(), dirty_.end());
  for (const std::string& id : ids) (void)saveLocked(id, grew);
  if (dirty_.empty()) {
    // The disk takes writes again: what it refused before goes now, and the room is taken
    // again for runs still to come (none once the manager is closed).
    if (runsBad_) (void)writeRunsLocked();
    if (!closed_) takeRoomLocked();
  }
  if ((!dirty_.empty() || runsBad_) && !closed_) armFlushLocked(kRetryFlushes * o_.FlushEvery);
  for (auto it = live_.begin(); it != live_.end();) {
    const std::string& id = it->first;
    if (runs_.contains(id) || pend_.contains(id) || dirty_.contains(id)) {
      ++it;
    } else {
      saved_.erase(id);
      it = live_.erase(it);
    }
  }
  return grew;
}

bool Manager::saveLocked(const std::string& id, std::vector<std::string>& grew) {
  auto chat = live_.find(id);
  if (chat != live_.end()) {
    const bool running = runs_.contains(id);
    auto was = saved_.find(id);
    // The file still has the run going that has ended here.
    const bool ending = !running && was != saved_.end() && was->second.running;
    auto st = st_.save(chat->second);
    if (!st && ending && spendRoomLocked()) st = st_.save(chat->second);
    if (!st) {
      // Logged once until a save of the chat succeeds.
      if (badSave_.insert(id).second) log("대화 파일을 못 씀: " + st.error().Text());
      return false;
    }
    // Settled items never change again, so the file keeps holding them as they are. A change
    // of the running flag goes up as well.
    const fileState now{.items = settledCount(chat->second.Items, running), .running = running};
    auto [at, fresh] = saved_.try_emplace(id, now);
    if (fresh || now.items > at->second.items || now.running != at->second.running) {
      at->second = now;
      grew.push_back(id);
    }
    // The run's end is on disk: a crash from here on has nothing to close.
    if (!running && running_.erase(id) > 0 && !writeRunsLocked() && spendRoomLocked()) {
      (void)writeRunsLocked();
    }
  }
  badSave_.erase(id);
  dirty_.erase(id);
  return true;
}

bool Manager::spendRoomLocked() {
  if (!room_.release()) return false;
  log("저장 공간이 모자라 남겨 둔 자리를 씀");
  return true;
}

void Manager::takeRoomLocked() {
  if (o_.Reserve.empty() || room_.held()) return;
  if (auto st = room_.take(); !st) {
    if (!roomBad_) log("남겨 둘 자리를 못 만듦: " + st.error().Text());
    roomBad_ = true;
    return;
  }
  roomBad_ = false;
}

// --- window events ------------------------------------------------------------------------------

void Manager::emitChatsLocked(actions& after) {
  if (!o_.Emit) return;
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const Summary& row : summariesLocked()) json::Write(w, row);
  w.EndArray();
  after.add([emit = o_.Emit, out = std::move(out)] { emit("chats", out); });
}

void Manager::emitChatLocked(actions& after, const std::string& chatId, const agent::Event& ev,
                             const std::vector<AttachMeta>& attachments) {
  if (!o_.Emit) return;
  const chatEvent value{.ChatID = chatId,
                        .Ev = shownEvent{.Type = ev.Type,
                                         .Text = ev.Text,
                                         .Name = ev.Name,
                                         .Summary = ev.Summary,
                                         .OK = ev.OK,
                                         .Code = ev.Code,
                                         .Detail = ev.Detail,
                                         .Attachments = attachments}};
  after.add([emit = o_.Emit, out = json::Encode(value)] { emit("chat", out); });
}

// --- operations ---------------------------------------------------------------------------------

std::vector<Summary> Manager::List() {
  actions after;
  std::vector<Summary> rows;
  {
    std::lock_guard lk(mu_);
    ensureIndex(after);
    rows = summariesLocked();
  }
  after.run();
  return rows;
}

base::Result<View> Manager::Open(std::string_view chatId) {
  if (!ValidID(chatId)) return base::Fail(kBad);
  actions after;
  std::unique_lock lk(mu_);
  ensureIndex(after);
  std::optional<Chat> holder;
  const Chat* chat = chatLocked(chatId, holder);
  if (chat == nullptr) return base::Fail(kMissing);
  return View{.ID = chat->ID,
              .Engine = chat->Engine,
              .Model = chat->Model,
              .Title = chat->Title,
              .Updated = chat->Updated,
              .Running = runs_.contains(chat->ID),
              .Items = chat->Items};
}

base::Status Manager::Delete(std::string_view chatId) {
  if (!ValidID(chatId)) return base::Fail(kBad);
  actions after;
  std::unique_lock lk(mu_);
  ensureIndex(after);
  if (runs_.contains(chatId)) return base::Fail(kBusy);
  if (!index_->contains(chatId)) return base::Fail(kMissing);
  dropLocked(std::string(chatId), after);
  emitChatsLocked(after);
  return {};
}

bool Manager::Busy() {
  std::lock_guard lk(mu_);
  return !byRun_.empty();
}

bool Manager::EngineBusy(std::string_view engine) {
  std::lock_guard lk(mu_);
  for (const auto& [id, ru] : byRun_) {
    if (ru->engine == engine) return true;
  }
  return false;
}

void Manager::Close() {
  std::vector<std::shared_ptr<run>> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (const auto& [id, ru] : byRun_) {
      if (!ru->stopped) {
        ru->reason = "app_closed";
        ru->stopped = true;
      }
      all.push_back(ru);
    }
  }
  for (const auto& ru : all) ru->requestStop();
  o_.Runner->StopAll();
}

void Manager::Shutdown(base::Duration wait) {
  Close();
  bool ended;
  {
    std::unique_lock lk(mu_);
    ended = tasksCv_.wait_until(lk, base::detail::SaturatingAdd(base::SteadyClock::now(), wait),
                                [this] { return runTasks_ == 0; });
  }
  if (!ended) {
    log("채팅 실행이 제때 안 끝남");
    cancel_();
    // A run's end does not wait for its task, which an engine (or its output) may still hold:
    // what is left is closed here, and whatever its task delivers later changes nothing.
    std::vector<std::shared_ptr<run>> left;
    {
      std::lock_guard lk(mu_);
      for (const auto& [id, ru] : byRun_) left.push_back(ru);
    }
    for (const auto& ru : left) finish(ru, std::nullopt);
  }
  std::vector<std::string> grew;
  {
    std::lock_guard lk(mu_);
    grew = flushLocked();
    shut_ = true;
    up_->stopTimersLocked();
  }
  for (const std::string& id : grew) up_->pump(id);
}

void Manager::Settle(base::Duration wait) {
  std::unique_lock lk(mu_);
  (void)up_->waitIdle(lk, base::detail::SaturatingAdd(base::SteadyClock::now(), wait));
  // The answers moved Have; no save timer runs any more.
  (void)flushLocked();
}

bool Manager::WaitRunsForTesting(base::Duration limit) {
  std::unique_lock lk(mu_);
  return tasksCv_.wait_until(lk, base::detail::SaturatingAdd(base::SteadyClock::now(), limit),
                             [this] { return runTasks_ == 0; });
}

void Manager::taskDone() {
  std::lock_guard lk(mu_);
  --runTasks_;
  tasksCv_.notify_all();
}

// --- the upload part's host ---------------------------------------------------------------------

Chat* Manager::keepChat(std::string_view chatId) {
  if (!index_) return nullptr;
  if (auto it = live_.find(chatId); it != live_.end()) return &it->second;
  if (!index_->contains(chatId)) return nullptr;
  auto chat = st_.load(chatId);
  if (!chat) {
    log("대화 파일을 못 읽음: " + chat.error().Text());
    return nullptr;
  }
  saved_.insert_or_assign(std::string(chatId), fileState{.items = chat->Items.size()});
  return &live_.insert_or_assign(std::string(chatId), std::move(*chat)).first->second;
}

bool Manager::hasRun(std::string_view chatId) { return runs_.contains(chatId); }

std::optional<fileState> Manager::saved(std::string_view chatId) {
  auto it = saved_.find(chatId);
  if (it == saved_.end()) return std::nullopt;
  return it->second;
}

void Manager::leavePending(std::string_view chatId) { pend_.erase(std::string(chatId)); }

bool Manager::online() { return online_; }

}  // namespace pelmora::appchat
