// The process list on macOS: proc_listpids for the ids, proc_pidinfo for each one's parent,
// group, state and start, getsid for its session.
#include <libproc.h>
#include <signal.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/proc/processes.h"

namespace pelmora::proc {

std::optional<ProcessInfo> ProcessOf(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  struct proc_bsdinfo info {};
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) !=
      static_cast<int>(sizeof info)) {
    return std::nullopt;
  }
  pid_t sid = ::getsid(pid);
  if (sid < 0) return std::nullopt;
  ProcessInfo p;
  p.pid = pid;
  p.ppid = static_cast<pid_t>(info.pbi_ppid);
  p.pgid = static_cast<pid_t>(info.pbi_pgid);
  p.sid = sid;
  // Microseconds since the epoch.
  p.start = static_cast<uint64_t>(info.pbi_start_tvsec) * 1000000u +
            static_cast<uint64_t>(info.pbi_start_tvusec);
  if (p.start == 0) p.start = 1;
  p.zombie = info.pbi_status == SZOMB;
  p.stopped = info.pbi_status == SSTOP;
  return p;
}

std::vector<ProcessInfo> ListProcesses() {
  std::vector<ProcessInfo> out;
  int bytes = ::proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
  if (bytes <= 0) return out;
  // Room for processes started between the two calls.
  std::vector<pid_t> pids(static_cast<size_t>(bytes) / sizeof(pid_t) + 64);
  bytes =
      ::proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (bytes <= 0) return out;
  pids.resize(static_cast<size_t>(bytes) / sizeof(pid_t));
  out.reserve(pids.size());
  for (pid_t pid : pids) {
    if (auto p = ProcessOf(pid)) out.push_back(*p);
  }
  return out;
}

// Start times here are read from the wall clock, which may be set back.
uint64_t StartClockNow() { return 0; }

std::string BootID() {
  static const std::string id = [] {
    struct timeval boot {};
    size_t size = sizeof boot;
    int mib[2] = {CTL_KERN, KERN_BOOTTIME};
    if (::sysctl(mib, 2, &boot, &size, nullptr, 0) != 0) return std::string();
    return std::to_string(boot.tv_sec) + "." + std::to_string(boot.tv_usec);
  }();
  return id;
}

namespace {

// Without process descriptors a process is held by its start time: a tiny window remains
// between a check and a signal.
class heldProcess final : public Pinned {
 public:
  heldProcess(pid_t pid, uint64_t start) : pid_(pid), start_(start) {}

  std::optional<ProcessInfo> Info() override {
    auto p = ProcessOf(pid_);
    if (!p || p->zombie || p->start != start_) return std::nullopt;
    return p;
  }

  bool Signal(int sig) override { return Info() && ::kill(pid_, sig) == 0; }

 private:
  const pid_t pid_;
  const uint64_t start_;
};

}  // namespace

std::unique_ptr<Pinned> Pin(pid_t pid) {
  if (pid <= 1 || pid == ::getpid()) return nullptr;
  auto p = ProcessOf(pid);
  if (!p || p->zombie) return nullptr;
  return std::make_unique<heldProcess>(pid, p->start);
}

bool SignalIf(pid_t pid, int sig, const std::function<bool(const ProcessInfo&)>& still) {
  if (pid <= 1 || pid == ::getpid()) return false;
  auto p = ProcessOf(pid);
  if (!p || p->zombie || !still(*p)) return false;
  return ::kill(pid, sig) == 0;
}

}  // namespace pelmora::proc
