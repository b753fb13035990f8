// Session-wide signals, on top of the platform's process list.
#include "internal/proc/processes.h"

#include <signal.h>

#include <set>
#include <utility>

namespace pelmora::proc {

namespace {

// How many times KillSession looks again for members it has not killed yet.
constexpr int kKillPasses = 16;

}  // namespace

void SignalSession(pid_t sid, int sig) {
  if (sid <= 1) return;
  // The leader's own group first: a group never spans sessions, and it is where most members
  // are, also where the process list cannot be read.
  ::kill(-sid, sig);
  auto inSession = [sid](const ProcessInfo& p) { return p.sid == sid; };
  for (const ProcessInfo& p : ListProcesses()) {
    if (p.sid != sid || p.pgid == sid || p.zombie) continue;
    SignalIf(p.pid, sig, inSession);
  }
}

void KillSession(pid_t sid) {
  if (sid <= 1) return;
  std::set<std::pair<pid_t, uint64_t>> killed;
  auto inSession = [sid](const ProcessInfo& p) { return p.sid == sid; };
  for (int pass = 0; pass < kKillPasses; ++pass) {
    ::kill(-sid, SIGKILL);
    bool fresh = false;
    for (const ProcessInfo& p : ListProcesses()) {
      if (p.sid != sid || p.zombie) continue;
      if (!killed.emplace(p.pid, p.start).second) continue;
      fresh = true;
      SignalIf(p.pid, SIGKILL, inSession);
    }
    if (!fresh) return;
  }
}

}  // namespace pelmora::proc
