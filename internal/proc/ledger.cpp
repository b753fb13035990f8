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

constexpr Duration kPoll = 50ms;
constexpr Duration kGiveUp = 5s;
// A ledger file is a few hundred bytes; anything much larger is not one.
constexpr size_t kMaxFile = 1 << 20;
// Graces read from the file are held to this, so a damaged file cannot keep a sweep going.
constexpr Duration kMaxGrace = 60s;

struct fileEntry {
  std::string kind;
  std::string scope;
  int64_t id = 0;
  uint64_t start = 0;
  int64_t signal = 0;
  int64_t grace_ms = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::F("kind", &fileEntry::kind), json::F("scope", &fileEntry::scope),
      json::F("id", &fileEntry::id), json::F("start", &fileEntry::start),
      json::F("signal", &fileEntry::signal), json::F("grace_ms", &fileEntry::grace_ms));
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

// The entries of a file of this boot that name something that could be ours.
std::vector<LedgerEntry> readEntries(const std::string& path) {
  auto text = fsx::ReadRegularFile(path, kMaxFile);
  if (!text) return {};
  auto file = json::Decode<ledgerFile>(*text);
  std::string boot = BootID();
  if (!file || boot.empty() || file->boot != boot) return {};
  std::vector<LedgerEntry> out;
  for (const fileEntry& f : file->children) {
    auto scope = scopeOf(f.scope);
    if (!scope || f.id <= 1 || f.id > INT32_MAX || f.start == 0 || f.signal <= 0 ||
        f.signal >= NSIG || f.grace_ms < 0) {
      continue;
    }
    out.push_back(
        LedgerEntry{.kind = f.kind,
                    .scope = *scope,
                    .id = static_cast<pid_t>(f.id),
                    .start = f.start,
                    .signal = static_cast<int>(f.signal),
                    .grace = std::min<Duration>(std::chrono::milliseconds(f.grace_ms), kMaxGrace)});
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
      .grace_ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.grace).count()};
}

std::string_view scopeWord(Scope s) {
  switch (s) {
    case Scope::kGroup:
      return "그룹";
    case Scope::kSession:
      return "세션";
    case Scope::kProcess:
      break;
  }
  return "프로세스";
}

std::mutex current_mu;
std::shared_ptr<Ledger> current;  // guarded by current_mu

}  // namespace

bool Belongs(const LedgerEntry& e, const ProcessInfo& p) {
  switch (e.scope) {
    case Scope::kProcess:
      return p.pid == e.id && p.start == e.start;
    case Scope::kGroup:
      return p.pgid == e.id && p.start >= e.start;
    case Scope::kSession:
      return p.sid == e.id && p.start >= e.start;
  }
  return false;
}

bool EndLeftovers(const base::Context& ctx, const std::vector<LedgerEntry>& entries,
                  const SweepOptions& opts) {
  struct target {
    const LedgerEntry* e;
    base::TimePoint killAt;
    bool over = false;  // nothing (more) of it is left, or its id was reused
    std::set<std::pair<pid_t, uint64_t>> signalled;
    std::set<std::pair<pid_t, uint64_t>> killed;
    std::set<std::pair<pid_t, uint64_t>> seen;
  };
  auto log = [&](const std::string& line) {
    if (opts.log) opts.log(line);
  };
  const base::TimePoint begun = base::SteadyClock::now();
  std::vector<target> targets;
  base::TimePoint lastKill = begun;
  for (const LedgerEntry& e : entries) {
    targets.push_back(target{.e = &e, .killAt = begun + e.grace});
    lastKill = std::max(lastKill, begun + e.grace);
  }
  const Duration poll = base::OrDefault(opts.poll, kPoll);
  const base::TimePoint giveUpAt = lastKill + base::OrDefault(opts.give_up, kGiveUp);
  const pid_t self = ::getpid();

  for (;;) {
    std::vector<ProcessInfo> procs = ListProcesses();
    const base::TimePoint now = base::SteadyClock::now();
    bool left = false;
    for (target& t : targets) {
      if (t.over) continue;
      const LedgerEntry& e = *t.e;
      auto holder = std::find_if(procs.begin(), procs.end(),
                                 [&](const ProcessInfo& p) { return p.pid == e.id; });
      if (holder != procs.end() && holder->start != e.start) {
        // The child has gone and the system gave its id to another process.
        t.over = true;
        continue;
      }
      bool any = false;
      const bool kill = now >= t.killAt;
      for (const ProcessInfo& p : procs) {
        if (p.zombie || p.pid == self || !Belongs(e, p)) continue;
        any = true;
        auto key = std::make_pair(p.pid, p.start);
        t.seen.insert(key);
        auto& sent = kill ? t.killed : t.signalled;
        if (!sent.insert(key).second) continue;
        SignalIf(p.pid, kill ? SIGKILL : e.signal,
                 [&](const ProcessInfo& now) { return now.start == p.start && Belongs(e, now); });
      }
      if (!any) {
        t.over = true;
        if (!t.seen.empty()) {
          log(fmt::format("지난 실행이 남긴 {} 끝냄 ({} {}, 프로세스 {}개{})", e.kind,
                          scopeWord(e.scope), e.id, t.seen.size(),
                          t.killed.empty() ? "" : ", 강제 종료"));
        }
        continue;
      }
      left = true;
    }
    if (!left) return true;
    if (now >= giveUpAt) {
      for (const target& t : targets) {
        if (!t.over) {
          log(fmt::format("지난 실행이 남긴 {} 끝내지 못함 ({} {})", t.e->kind,
                          scopeWord(t.e->scope), t.e->id));
        }
      }
      return true;
    }
    if (!base::Sleep(ctx, poll)) return false;
  }
}

std::shared_ptr<Ledger> Ledger::Open(std::string path) {
  std::shared_ptr<Ledger> l(new Ledger(std::move(path)));
  l->leftovers_ = readEntries(l->path_);
  return l;
}

std::vector<LedgerEntry> Ledger::Leftovers() const {
  std::lock_guard lk(mu_);
  return leftovers_;
}

bool Ledger::SweepLeftovers(const base::Context& ctx, const SweepOptions& opts) {
  std::vector<LedgerEntry> entries = Leftovers();
  if (entries.empty()) return true;
  if (!EndLeftovers(ctx, entries, opts)) return false;
  std::lock_guard lk(mu_);
  leftovers_.clear();
  writeLocked();
  return true;
}

void Ledger::Add(const LedgerEntry& e) {
  std::lock_guard lk(mu_);
  own_.push_back(e);
  writeLocked();
}

void Ledger::Remove(Scope scope, pid_t id, uint64_t start) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(own_.begin(), own_.end(), [&](const LedgerEntry& e) {
    return e.scope == scope && e.id == id && e.start == start;
  });
  if (it == own_.end()) return;
  own_.erase(it);
  writeLocked();
}

void Ledger::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

void Ledger::writeLocked() {
  if (closed_) return;
  ledgerFile f{.boot = BootID()};
  f.children.reserve(leftovers_.size() + own_.size());
  for (const auto& e : leftovers_) f.children.push_back(toFile(e));
  for (const auto& e : own_) f.children.push_back(toFile(e));
  // Written under the lock, so the file always ends with the latest state. A failure (the app
  // folder removed, a full disk) leaves the file behind by one change; the next write mends it.
  // Not flushed to disk: the file means something only as long as the computer stays up, and
  // a flush would cost every start and end of a child some milliseconds.
  (void)fsx::WriteFileAtomic(path_, json::Encode(f), 0600, path_ + ".tmp", fsx::Flush::kNone);
}

Ledger::Use::Use(std::shared_ptr<Ledger> ledger) : ledger_(std::move(ledger)) {
  std::lock_guard lk(current_mu);
  current = ledger_;
}

Ledger::Use::~Use() {
  {
    std::lock_guard lk(current_mu);
    if (current == ledger_) current.reset();
  }
  if (ledger_) ledger_->Close();
}

std::shared_ptr<Ledger> Ledger::Current() {
  std::lock_guard lk(current_mu);
  return current;
}

}  // namespace pelmora::proc
