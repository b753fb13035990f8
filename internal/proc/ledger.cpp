#include "internal/proc/ledger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>
#include <utility>

#include "internal/base/json.h"
#include "internal/fsx/fsx.h"

namespace pelmora::proc {

namespace {

using namespace std::chrono_literals;
namespace json = base::json;

// A ledger file is a few hundred bytes; anything much larger is not one.
constexpr size_t kMaxFile = 1 << 20;
// Graces read from the file are held to this, so a damaged file cannot keep a sweep going.
constexpr Duration kMaxGrace = 60s;
constexpr Duration kRefresh = 1s;

struct fileEntry {
  std::string kind;
  std::string scope;
  int64_t id = 0;
  uint64_t start = 0;
  int64_t signal = 0;
  int64_t grace_ms = 0;
  uint64_t seen = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::F("kind", &fileEntry::kind), json::F("scope", &fileEntry::scope),
      json::F("id", &fileEntry::id), json::F("start", &fileEntry::start),
      json::F("signal", &fileEntry::signal), json::F("grace_ms", &fileEntry::grace_ms),
      json::F("seen", &fileEntry::seen, json::kOmitEmpty));
};

struct ledgerFile {
  std::string boot;
  std::vector<fileEntry> children;
  static constexpr auto kJsonFields =
      std::make_tuple(json::F("boot", &ledgerFile::boot),
                      json::F("children", &ledgerFile::children, json::kEmptyAsList));
};

constexpr std::pair<Scope, std::string_view> kScopes[] = {
    {Scope::kProcess, "process"}, {Scope::kGroup, "group"}, {Scope::kSession, "session"}};

std::string_view scopeName(Scope s) {
  for (auto [scope, name] : kScopes) {
    if (scope == s) return name;
  }
  return "process";
}

std::optional<Scope> scopeOf(std::string_view name) {
  for (auto [scope, n] : kScopes) {
    if (n == name) return scope;
  }
  return std::nullopt;
}

// The entries of a file of this boot that name something that could be ours. A file that is
// there but cannot be read as a ledger is logged: what the killed run left then runs on.
std::vector<LedgerEntry> readEntries(const std::string& path, const LogFunc& log, uint64_t now) {
  auto text = fsx::ReadRegularFile(path, kMaxFile);
  if (!text) {
    if (!text.error().Is(fsx::kNotExist) && log) {
      log("자식 프로세스 목록을 못 읽음: " + text.error().Text());
    }
    return {};
  }
  auto file = json::Decode<ledgerFile>(*text);
  if (!file) {
    if (log) log(fmt::format("자식 프로세스 목록을 못 읽음: {}: {}", path, file.error().Text()));
    return {};
  }
  std::string boot = BootID();
  if (boot.empty() || file->boot != boot) return {};
  std::vector<LedgerEntry> out;
  for (const fileEntry& f : file->children) {
    auto scope = scopeOf(f.scope);
    if (!scope || f.id <= 1 || f.id > INT32_MAX || f.start == 0 || f.signal <= 0 ||
        f.signal >= NSIG || f.grace_ms < 0) {
      continue;
    }
    // Held to the cap before it becomes a duration: a huge number would overflow the conversion.
    const int64_t graceMs = std::min<int64_t>(
        f.grace_ms, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxGrace).count());
    // A moment is a reading of this boot's start clock taken after the child started: any other
    // proves nothing, and would prove too much were it taken for one.
    const bool seenValid = f.seen >= f.start && now != 0 && f.seen <= now;
    out.push_back(LedgerEntry{.kind = f.kind,
                              .scope = *scope,
                              .id = static_cast<pid_t>(f.id),
                              .start = f.start,
                              .signal = static_cast<int>(f.signal),
                              .grace = std::chrono::milliseconds(graceMs),
                              .seen = seenValid ? f.seen : 0});
  }
  return out;
}

fileEntry toFile(const LedgerEntry& e) {
  return fileEntry{
      .kind = e.kind,
      .scope = std::string(scopeName(e.scope)),
      .id = e.id,
      .start = e.start,
      .signal = e.signal,
      .grace_ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.grace).count(),
      .seen = e.seen};
}

std::mutex current_mu;
std::shared_ptr<Ledger> current;  // guarded by current_mu

}  // namespace

std::shared_ptr<Ledger> Ledger::Open(std::string path, LedgerOptions opts) {
  std::shared_ptr<Ledger> l(new Ledger(std::move(path), std::move(opts)));
  l->leftovers_ = readEntries(l->path_, l->o_.log, l->startNow());
  return l;
}

uint64_t Ledger::startNow() const { return o_.start_now ? o_.start_now() : StartClockNow(); }

void Ledger::logLine(const std::optional<std::string>& line) const {
  if (line && o_.log) o_.log(*line);
}

std::vector<LedgerEntry> Ledger::Leftovers() const {
  std::lock_guard lk(mu_);
  return leftovers_;
}

bool Ledger::SweepLeftovers(const base::Context& ctx, const SweepOptions& opts) {
  std::vector<LedgerEntry> entries = Leftovers();
  if (entries.empty()) return true;
  SweepOptions o = opts;
  // A later moment is written at once, so a start killed while it sweeps hands it on.
  o.seen = [this, told = opts.seen](size_t i, uint64_t seen) {
    std::optional<std::string> line;
    {
      std::lock_guard lk(mu_);
      if (i < leftovers_.size() && leftovers_[i].seen < seen) {
        leftovers_[i].seen = seen;
        (void)writeLocked(line);
      }
    }
    logLine(line);
    if (told) told(i, seen);
  };
  if (!EndLeftovers(ctx, entries, o)) return false;
  std::optional<std::string> line;
  {
    std::lock_guard lk(mu_);
    leftovers_.clear();
    (void)writeLocked(line);
  }
  logLine(line);
  return true;
}

base::Status Ledger::Add(LedgerEntry e) {
  // Taken before the entry is written, while the child waits to run: it cannot have been reaped.
  e.seen = startNow();
  std::optional<std::string> line;
  base::Status st;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(kNotRecorded, "the list of children is closed");
    own_.push_back(e);
    st = writeLocked(line);
    if (!st) own_.pop_back();
    cv_.notify_all();
  }
  logLine(line);
  if (st) return {};
  return base::Fail(base::Error::Wrapping(
      kNotRecorded, "the list of children cannot be written: " + st.error().Text(), st.error()));
}

void Ledger::Remove(Scope scope, pid_t id, uint64_t start) {
  std::unique_lock lk(mu_);
  auto it = std::find_if(own_.begin(), own_.end(), [&](const LedgerEntry& e) {
    return e.scope == scope && e.id == id && e.start == start;
  });
  if (it == own_.end()) return;
  own_.erase(it);
  std::optional<std::string> line;
  (void)writeLocked(line);
  lk.unlock();
  logLine(line);
}

void Ledger::Refresh() {
  const uint64_t now = startNow();
  std::vector<LedgerEntry> open;
  {
    std::lock_guard lk(mu_);
    for (const LedgerEntry& e : own_) {
      if (e.scope != Scope::kProcess) open.push_back(e);
    }
  }
  // Looked at after the clock was read: a child still there (a zombie too) with its start had
  // not been reaped when it was read. A reaped child's id may name another process by now.
  std::vector<LedgerEntry> alive;
  if (now != 0) {
    for (const LedgerEntry& e : open) {
      auto p = o_.process ? o_.process(e.id) : ProcessOf(e.id);
      if (p && p->start == e.start) alive.push_back(e);
    }
  }
  std::optional<std::string> line;
  {
    std::lock_guard lk(mu_);
    for (LedgerEntry& e : own_) {
      const bool certified = std::ranges::any_of(alive, [&](const LedgerEntry& a) {
        return a.scope == e.scope && a.id == e.id && a.start == e.start;
      });
      if (certified && e.seen < now) {
        e.seen = now;
        dirty_ = true;
      }
    }
    if (!dirty_) return;
    (void)writeLocked(line);
  }
  logLine(line);
}

void Ledger::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool Ledger::keepingLocked() const {
  return dirty_ ||
         std::ranges::any_of(own_, [](const LedgerEntry& e) { return e.scope != Scope::kProcess; });
}

void Ledger::keep() {
  // Where start times cannot be compared with a clock, there is no moment to take.
  if (startNow() == 0) return;
  const Duration every = base::OrDefault(o_.refresh, kRefresh);
  std::unique_lock lk(mu_);
  while (!closed_) {
    if (!keepingLocked()) {
      cv_.wait(lk);
      continue;
    }
    if (cv_.wait_for(lk, every, [&] { return closed_; })) break;
    lk.unlock();
    Refresh();
    lk.lock();
  }
}

base::Status Ledger::writeLocked(std::optional<std::string>& line) {
  if (closed_) return {};
  ledgerFile f{.boot = BootID()};
  f.children.reserve(leftovers_.size() + own_.size());
  for (const auto& e : leftovers_) f.children.push_back(toFile(e));
  for (const auto& e : own_) f.children.push_back(toFile(e));
  // Written under the lock, so the file always ends with the latest state. A failure (the app
  // folder removed, a full disk) leaves the file behind until the next change mends it; it is
  // logged once, not at every child.
  // Not flushed to disk: the file means something only as long as the computer stays up, and
  // a flush would cost every start and end of a child some milliseconds.
  auto st = fsx::WriteFileAtomic(path_, json::Encode(f), 0600, path_ + ".tmp", fsx::Flush::kNone);
  if (st) dirty_ = false;
  const bool failedBefore = std::exchange(writeFailed_, !st);
  if (!st && !failedBefore) line = fmt::format("자식 프로세스 목록을 못 씀: {}", st.error().Text());
  return st;
}

Ledger::Use::Use(std::shared_ptr<Ledger> ledger) : ledger_(std::move(ledger)) {
  {
    std::lock_guard lk(current_mu);
    current = ledger_;
  }
  if (ledger_) keeper_.Go([l = ledger_.get()] { l->keep(); });
}

Ledger::Use::~Use() {
  {
    std::lock_guard lk(current_mu);
    if (current == ledger_) current.reset();
  }
  if (ledger_) ledger_->Close();
  keeper_.Wait();
}

std::shared_ptr<Ledger> Ledger::Current() {
  std::lock_guard lk(current_mu);
  return current;
}

}  // namespace pelmora::proc
