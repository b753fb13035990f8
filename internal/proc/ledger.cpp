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

// The entries of a file of this boot that name something that could be ours. A file that is
// there but cannot be read as a ledger is logged: what the killed run left then runs on.
std::vector<LedgerEntry> readEntries(const std::string& path, const LogFunc& log) {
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
    out.push_back(LedgerEntry{.kind = f.kind,
                              .scope = *scope,
                              .id = static_cast<pid_t>(f.id),
                              .start = f.start,
                              .signal = static_cast<int>(f.signal),
                              .grace = std::chrono::milliseconds(graceMs)});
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

std::mutex current_mu;
std::shared_ptr<Ledger> current;  // guarded by current_mu

}  // namespace

std::shared_ptr<Ledger> Ledger::Open(std::string path, LogFunc log) {
  std::shared_ptr<Ledger> l(new Ledger(std::move(path), std::move(log)));
  l->leftovers_ = readEntries(l->path_, l->log_);
  return l;
}

void Ledger::logLine(const std::optional<std::string>& line) const {
  if (line && log_) log_(*line);
}

std::vector<LedgerEntry> Ledger::Leftovers() const {
  std::lock_guard lk(mu_);
  return leftovers_;
}

bool Ledger::SweepLeftovers(const base::Context& ctx, const SweepOptions& opts) {
  std::vector<LedgerEntry> entries = Leftovers();
  if (entries.empty()) return true;
  if (!EndLeftovers(ctx, entries, opts)) return false;
  std::optional<std::string> line;
  {
    std::lock_guard lk(mu_);
    leftovers_.clear();
    line = writeLocked();
  }
  logLine(line);
  return true;
}

void Ledger::Add(const LedgerEntry& e) {
  std::optional<std::string> line;
  {
    std::lock_guard lk(mu_);
    own_.push_back(e);
    line = writeLocked();
  }
  logLine(line);
}

void Ledger::Remove(Scope scope, pid_t id, uint64_t start) {
  std::unique_lock lk(mu_);
  auto it = std::find_if(own_.begin(), own_.end(), [&](const LedgerEntry& e) {
    return e.scope == scope && e.id == id && e.start == start;
  });
  if (it == own_.end()) return;
  std::optional<std::string> line;
  {
    own_.erase(it);
    line = writeLocked();
  }
  lk.unlock();
  logLine(line);
}

void Ledger::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

std::optional<std::string> Ledger::writeLocked() {
  if (closed_) return std::nullopt;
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
  const bool failedBefore = std::exchange(writeFailed_, !st);
  if (st || failedBefore) return std::nullopt;
  return fmt::format("자식 프로세스 목록을 못 씀: {}", st.error().Text());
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
