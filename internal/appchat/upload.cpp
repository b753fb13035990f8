#include "internal/appchat/upload.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/appchat/ids.h"
#include "internal/base/random.h"

namespace pelmora::appchat {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kAckWait = 30s;
constexpr base::Duration kBusyRetry = 10s;

constexpr std::string_view kStoppedLog = "대화 올리기 멈춤: ";
constexpr std::string_view kPausedLog = "대화 올리기에 서버 답이 없어 다음 연결까지 쉼";
constexpr std::string_view kAheadLog = "서버가 대화 파일보다 많은 항목을 가짐: ";

}  // namespace

size_t settledCount(const std::vector<Item>& items, bool running) {
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    if (item.Kind == kTool && !item.OK) return i;
    if (running && i + 1 == items.size() && item.Kind == kAssistant) return i;
  }
  return items.size();
}

std::vector<Item> batch(const std::vector<Item>& items, size_t first, size_t end, int64_t limit,
                        std::string_view lang) {
  const size_t most = static_cast<size_t>(limit >= 1 && limit <= kPutItems ? limit : kPutItems);
  std::vector<Item> out;
  size_t units = 0;
  for (size_t i = first; i < end && i < items.size() && out.size() < most; ++i) {
    Item copy = items[i].forUpload(lang);
    size_t n = copy.chars();
    if (units + n > kPutUnits) break;
    units += n;
    out.push_back(std::move(copy));
  }
  return out;
}

Uploader::Uploader(std::mutex& mu, UploadHost& host, link::Link& link, base::Clock& clock,
                   std::weak_ptr<void> life, UploadOptions options)
    : mu_(mu),
      host_(host),
      link_(link),
      clock_(clock),
      life_(std::move(life)),
      o_(std::move(options)) {
  if (o_.AckWait == base::Duration::zero()) o_.AckWait = kAckWait;
  if (o_.BusyRetry == base::Duration::zero()) o_.BusyRetry = kBusyRetry;
}

Uploader::~Uploader() = default;

std::string Uploader::lang() const { return o_.Lang ? o_.Lang() : std::string("ko"); }

void Uploader::log(std::string_view line) const {
  if (o_.Log) o_.Log(line);
}

void Uploader::clearRequest(upState& st) {
  st.timer.Stop();
  st.inflight.clear();
  idle_.notify_all();
}

// --- without the mutex ------------------------------------------------------------------------

void Uploader::pump(std::string_view chatId) {
  std::optional<Put> put;
  {
    std::lock_guard lock(mu_);
    put = nextPutLocked(chatId);
  }
  if (put) send(*put);
}

void Uploader::send(const Put& put) {
  if (link_.SendChatPut(base::json::Encode(put))) return;
  std::lock_guard lock(mu_);
  auto it = up_.find(put.ChatID);
  if (it != up_.end() && it->second.inflight == put.ReqID) clearRequest(it->second);
}

bool Uploader::waitIdle(std::unique_lock<std::mutex>& lock, base::TimePoint until) {
  return idle_.wait_until(lock, until, [this] {
    return std::ranges::all_of(up_, [](const auto& kv) { return kv.second.inflight.empty(); });
  });
}

void Uploader::putAck(const link::ServerMsg& msg) {
  std::optional<Put> next;
  {
    std::lock_guard lock(mu_);
    if (putAckLocked(msg)) next = nextPutLocked(msg.ChatID);
  }
  if (next) send(*next);
}

void Uploader::gone(std::string_view chatId) {
  std::lock_guard lock(mu_);
  goneLocked(chatId);
}

void Uploader::ackTimeout(const std::string& chatId, const std::string& reqId) {
  std::lock_guard lock(mu_);
  auto it = up_.find(chatId);
  // Answered, failed or cleared in the meantime.
  if (it == up_.end() || it->second.inflight.empty() || it->second.inflight != reqId) return;
  it->second.inflight.clear();
  idle_.notify_all();
  if (!paused_) log(kPausedLog);
  paused_ = true;
}

void Uploader::busyOver(const std::string& chatId, uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    auto it = up_.find(chatId);
    if (it == up_.end() || it->second.waitGen != gen || !it->second.wait.Armed()) return;
    it->second.wait = base::Timer();
  }
  pump(chatId);
}

// --- with the mutex held ----------------------------------------------------------------------

std::optional<Put> Uploader::nextPutLocked(std::string_view chatId) {
  if (!host_.online() || paused_) return std::nullopt;
  auto it = up_.find(chatId);
  if (it != up_.end() && (!it->second.inflight.empty() || it->second.wait.Armed())) {
    return std::nullopt;
  }
  Chat* chat = host_.keepChat(chatId);
  if (chat == nullptr || !chat->Stopped.empty()) {
    host_.leavePending(chatId);
    return std::nullopt;
  }
  // Nothing reaches the service before it is on disk: a chat waits for its first save, and
  // then sends no further than its file holds. Its save starts the upload again. The running
  // flag too is the file's: a run whose end is not saved yet still runs for the service.
  const std::optional<fileState> saved = host_.saved(chatId);
  if (!saved) return std::nullopt;
  // Made only for a chat that exists, so pumping unknown ids leaves nothing behind.
  if (it == up_.end()) it = up_.emplace(std::string(chatId), upState{}).first;
  upState& st = it->second;
  const bool running = saved->running;
  const auto settled =
      static_cast<int64_t>(std::min(settledCount(chat->Items, host_.hasRun(chatId)), saved->items));
  if (chat->Have < settled || st.sentRun != running) {
    Put put;
    put.ReqID = base::NewID();
    put.ChatID = std::string(chatId);
    put.Engine = chat->Engine;
    put.Model = chat->Model;
    if (chat->Have == 0) put.Title = chat->Title;
    put.From = chat->Have;
    put.Items = batch(chat->Items, static_cast<size_t>(std::max<int64_t>(chat->Have, 0)),
                      static_cast<size_t>(settled), st.limit, lang());
    put.Running = running;
    st.inflight = put.ReqID;
    st.reqRun = running;
    st.reqN = static_cast<int64_t>(put.Items.size());
    st.timer = clock_.After(o_.AckWait, [this, life = life_, chat = put.ChatID, req = put.ReqID] {
      if (auto keep = life.lock()) ackTimeout(chat, req);
    });
    return put;
  }
  if (!running && chat->Have >= static_cast<int64_t>(chat->Items.size())) {
    host_.leavePending(chatId);
  }
  return std::nullopt;
}

bool Uploader::putAckLocked(const link::ServerMsg& msg) {
  auto it = up_.find(msg.ChatID);
  if (it == up_.end() || msg.ReqID.empty() || msg.ReqID != it->second.inflight) return false;
  upState& st = it->second;
  clearRequest(st);
  Chat* chat = host_.keepChat(msg.ChatID);
  if (chat == nullptr) return false;

  if (msg.OK.value_or(false)) {
    st.sentRun = st.reqRun;
  } else if (msg.Error == "gap") {
    // The service's `have` decides where uploading goes on.
  } else if (msg.Error == "too_big" && st.reqN > 1) {
    st.limit = st.reqN / 2;
    return true;
  } else if (msg.Error == "busy") {
    const uint64_t gen = ++nextGen_;
    st.waitGen = gen;
    st.wait = clock_.After(o_.BusyRetry, [this, life = life_, chat = msg.ChatID, gen] {
      if (auto keep = life.lock()) busyOver(chat, gen);
    });
    return false;
  } else {
    chat->Stopped = msg.Error.empty() ? "bad" : msg.Error;
    host_.touch(msg.ChatID);
    log(std::string(kStoppedLog) + chat->Stopped);
    return false;
  }

  if (msg.Have) {
    const auto n = static_cast<int64_t>(chat->Items.size());
    // Uploads never pass the file, so this follows only a chat file damaged or replaced behind
    // the app's back.
    if (*msg.Have > n && !st.overLogged) {
      st.overLogged = true;
      log(std::string(kAheadLog) + msg.ChatID + " (" + std::to_string(*msg.Have) + " > " +
          std::to_string(n) + ")");
    }
    chat->Have = std::clamp<int64_t>(*msg.Have, 0, n);
  }
  host_.touch(msg.ChatID);
  return true;
}

void Uploader::goneLocked(std::string_view chatId) {
  if (!ValidID(chatId)) return;
  if (auto it = up_.find(chatId); it != up_.end()) clearRequest(it->second);
  Chat* chat = host_.keepChat(chatId);
  if (chat == nullptr || !chat->Stopped.empty()) return;
  chat->Stopped = "gone";
  host_.touch(chatId);
}

void Uploader::readyLocked() {
  paused_ = false;
  downLocked();
}

void Uploader::downLocked() {
  for (auto& [id, st] : up_) {
    clearRequest(st);
    st.sentRun = false;
  }
}

void Uploader::resumeLocked() { paused_ = false; }

void Uploader::dropLocked(std::string_view chatId) {
  auto it = up_.find(chatId);
  if (it == up_.end()) return;
  it->second.timer.Stop();
  it->second.wait.Stop();
  up_.erase(it);
  idle_.notify_all();
}

void Uploader::stopTimersLocked() {
  for (auto& [id, st] : up_) {
    st.timer.Stop();
    st.wait.Stop();
  }
}

}  // namespace pelmora::appchat
