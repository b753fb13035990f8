// The sweep of what a killed run left: it signals only what it can prove to be the run's.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/proc/ledger.h"

namespace pelmora::proc {

namespace {

using namespace std::chrono_literals;

constexpr Duration kPoll = 50ms;
constexpr Duration kGiveUp = 5s;
constexpr Duration kStopWait = 200ms;

using processKey = std::pair<pid_t, uint64_t>;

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

// Why processes an entry could stand for are left running.
constexpr std::string_view kNotUs = "이 앱이나 1번 프로세스를 가리킴";
constexpr std::string_view kChildEnded = "처음 프로세스가 이미 끝나 우리 것인지 알 수 없음";
constexpr std::string_view kIdReused = "번호가 다른 프로세스에 넘어감";

// In the entry's group or session, started no earlier than its child.
bool member(const LedgerEntry& e, const ProcessInfo& p) {
  switch (e.scope) {
    case Scope::kProcess:
      return false;
    case Scope::kGroup:
      return p.pgid == e.id && p.start >= e.start;
    case Scope::kSession:
      return p.sid == e.id && p.start >= e.start;
  }
  return false;
}

// One entry being swept.
struct sweep {
  const LedgerEntry* e;
  size_t index;  // of the entry, for SweepOptions::seen
  base::TimePoint killAt;
  bool looked = false;      // the recorded child has been looked for
  bool over = false;        // nothing proven ours is left, or nothing could be proven
  std::string_view why;     // why the recorded child is not held; empty when it is
  Pinned* child = nullptr;  // the recorded child, held (also in `ours`); null when not proven
  // The latest start-clock reading at which the child was alive and not reaped: the entry's,
  // then this sweep's own looks.
  uint64_t childSeen = 0;
  std::map<processKey, std::unique_ptr<Pinned>> ours;  // proven ours, each held
  std::set<processKey> signalled;
  std::set<processKey> killed;
  std::set<processKey> stopped;  // told to stop by this look, and not yet to go on
};

class sweeper {
 public:
  explicit sweeper(const SweepOptions& opts) : opts_(opts), self_(::getpid()) {}

  std::vector<ProcessInfo> list() const { return opts_.list ? opts_.list() : ListProcesses(); }

  // One look at an entry: proves what it can, signals what is proven. Answers whether anything
  // proven is still alive.
  bool look(sweep& t, const std::vector<ProcessInfo>& procs, bool kill) {
    const LedgerEntry& e = *t.e;
    if (!t.looked) {
      t.looked = true;
      t.childSeen = e.seen;
      t.why = holdChild(t);
      // Without the child, only a moment it was alive at can prove members ours.
      if (!t.why.empty() && (t.why == kNotUs || e.scope == Scope::kProcess || t.childSeen == 0)) {
        t.over = true;
        leave(t, procs, t.why);
        return false;
      }
    }
    seeChild(t);
    findMembers(t, procs);
    auto& sent = kill ? t.killed : t.signalled;
    freeze(t, sent);
    bool any = false;
    for (auto& [key, held] : t.ours) {
      if (!held->Info()) continue;
      any = true;
      if (sent.insert(key).second) held->Signal(kill ? SIGKILL : e.signal);
    }
    for (const processKey& key : t.stopped) {
      if (auto it = t.ours.find(key); it != t.ours.end()) it->second->Signal(SIGCONT);
    }
    t.stopped.clear();
    // A member the child forked just before its signal is found at the next look, when the
    // child may have ended already: its start time proves it.
    seeChild(t);
    if (any) return true;
    t.over = true;
    if (t.ours.empty()) {
      leave(t, procs, t.why);
      return false;
    }
    log(fmt::format("지난 실행이 남긴 {} 끝냄 ({} {}, 프로세스 {}개{})", e.kind, scopeWord(e.scope),
                    e.id, t.ours.size(), t.killed.empty() ? "" : ", 강제 종료"));
    leave(t, procs, kChildEnded);
    return false;
  }

  void log(const std::string& line) const {
    if (opts_.log) opts_.log(line);
  }

 private:
  std::unique_ptr<Pinned> pin(pid_t pid) const { return opts_.pin ? opts_.pin(pid) : Pin(pid); }
  uint64_t startNow() const { return opts_.start_now ? opts_.start_now() : StartClockNow(); }

  // Notes the start clock at a moment the recorded child was alive, and hands it on.
  void seeChild(sweep& t) const {
    if (!t.child) return;
    const uint64_t before = startNow();
    if (before <= t.childSeen || !t.child->Info()) return;
    t.childSeen = before;
    if (opts_.seen) opts_.seen(t.index, before);
  }

  // Stops every process proven ours that has not had `sent` yet, waits until they have
  // stopped, and looks again, until no new member turns up. A stopped process forks no more, and
  // what it forked before is in the next list while it is still alive to prove it: a member
  // forked just before its parent ends of the signal to come is found all the same.
  void freeze(sweep& t, const std::set<processKey>& sent) const {
    for (;;) {
      std::vector<Pinned*> stopping;
      for (auto& [key, held] : t.ours) {
        if (sent.contains(key) || !t.stopped.insert(key).second) continue;
        if (held->Signal(SIGSTOP)) stopping.push_back(held.get());
      }
      if (stopping.empty()) return;
      waitStopped(stopping);
      seeChild(t);
      findMembers(t, list());
    }
  }

  // Until each has stopped or ended; a process that cannot stop yet (in an uninterruptible
  // wait) is not waited for longer than SweepOptions::stop_wait.
  void waitStopped(const std::vector<Pinned*>& stopping) const {
    const base::TimePoint until =
        base::SteadyClock::now() + base::OrDefault(opts_.stop_wait, kStopWait);
    for (;;) {
      const bool all = std::ranges::all_of(stopping, [](Pinned* p) {
        auto now = p->Info();
        return !now || now->stopped;
      });
      if (all || base::SteadyClock::now() >= until) return;
      std::this_thread::sleep_for(1ms);
    }
  }

  // Holds the recorded child when the entry's id still belongs to it; otherwise answers why
  // nothing of the entry can be proven ours.
  std::string_view holdChild(sweep& t) const {
    const LedgerEntry& e = *t.e;
    if (e.id <= 1 || e.id == self_) return kNotUs;
    auto held = pin(e.id);
    auto now = held ? held->Info() : std::nullopt;
    if (!now) return kChildEnded;
    // The id and the start time name the child. One that has not made its group or session
    // yet (a run killed while starting it) is still its own; its members are then none.
    if (now->start != e.start) return kIdReused;
    t.child = held.get();
    t.ours.emplace(processKey{now->pid, now->start}, std::move(held));
    return {};
  }

  // Holds every member of the entry's group or session that can be proven ours, again until a
  // round proves none more (a member's child is proven through its parent).
  void findMembers(sweep& t, const std::vector<ProcessInfo>& procs) const {
    if (t.e->scope == Scope::kProcess) return;
    for (bool grown = true; grown;) {
      grown = false;
      for (const ProcessInfo& p : procs) {
        if (p.zombie || p.pid <= 1 || p.pid == self_ || !member(*t.e, p) ||
            t.ours.contains({p.pid, p.start})) {
          continue;
        }
        auto held = pin(p.pid);
        auto now = held ? held->Info() : std::nullopt;
        if (!now || now->start != p.start || !member(*t.e, *now) || !proven(t, *now)) continue;
        t.ours.emplace(processKey{now->pid, now->start}, std::move(held));
        grown = true;
      }
    }
  }

  // Whether a process just seen in the entry's group or session is ours. Asked after the look:
  // a held process alive now was alive at the look, so then the id was still the recorded
  // child's (nobody else can have a group or session of that id), or the process's parent was
  // one proven ours. A process that started while the child was alive and not reaped got its
  // group or session from a process in the child's: so is a member the child's shell forked
  // just before it ended, and whatever the command started before the killed run's last
  // moment, though the shell died with the run (its output's reader gone). Start times count in
  // ticks: only a start in an earlier tick than the reading surely came before it.
  static bool proven(const sweep& t, const ProcessInfo& now) {
    if (now.start < t.childSeen) return true;
    if (t.child && t.child->Info()) return true;
    return std::ranges::any_of(t.ours, [&](const auto& o) {
      return o.first.first == now.ppid && o.second->Info().has_value();
    });
  }

  // Logs what of the entry is left running and why, when anything is.
  void leave(const sweep& t, const std::vector<ProcessInfo>& procs, std::string_view why) const {
    const LedgerEntry& e = *t.e;
    size_t n = 0;
    for (const ProcessInfo& p : procs) {
      if (!p.zombie && Belongs(e, p) && !t.ours.contains({p.pid, p.start})) ++n;
    }
    if (n == 0) return;
    log(fmt::format("지난 실행이 남긴 {} 그대로 둠 ({} {}, 프로세스 {}개): {}", e.kind,
                    scopeWord(e.scope), e.id, n, why));
  }

  const SweepOptions& opts_;
  const pid_t self_;
};

}  // namespace

bool Belongs(const LedgerEntry& e, const ProcessInfo& p) {
  if (p.pid == e.id && p.start == e.start) return true;
  return member(e, p);
}

bool EndLeftovers(const base::Context& ctx, const std::vector<LedgerEntry>& entries,
                  const SweepOptions& opts) {
  sweeper s(opts);
  const base::TimePoint begun = base::SteadyClock::now();
  std::vector<sweep> sweeps;
  base::TimePoint lastKill = begun;
  for (const LedgerEntry& e : entries) {
    sweeps.push_back(sweep{.e = &e, .index = sweeps.size(), .killAt = begun + e.grace});
    lastKill = std::max(lastKill, begun + e.grace);
  }
  const Duration poll = base::OrDefault(opts.poll, kPoll);
  const base::TimePoint giveUpAt = lastKill + base::OrDefault(opts.give_up, kGiveUp);

  for (;;) {
    std::vector<ProcessInfo> procs = s.list();
    const base::TimePoint now = base::SteadyClock::now();
    bool left = false;
    for (sweep& t : sweeps) {
      if (!t.over && s.look(t, procs, now >= t.killAt)) left = true;
    }
    if (!left) return true;
    if (now >= giveUpAt) {
      for (const sweep& t : sweeps) {
        if (!t.over) {
          s.log(fmt::format("지난 실행이 남긴 {} 끝내지 못함 ({} {})", t.e->kind,
                            scopeWord(t.e->scope), t.e->id));
        }
      }
      return true;
    }
    if (!base::Sleep(ctx, poll)) {
      // A stop leaves no time for a grace: what is proven ours by now is killed at once. The
      // entries stay for the next start, which finds whatever this could not prove.
      std::vector<ProcessInfo> last = s.list();
      for (sweep& t : sweeps) {
        if (!t.over) (void)s.look(t, last, true);
      }
      return false;
    }
  }
}

}  // namespace pelmora::proc
