// The process list on Linux: /proc/<pid>/stat of each process.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/proc/fd.h"
#include "internal/proc/processes.h"

namespace pelmora::proc {

namespace {

// Reads a small file whole; empty when it cannot be read.
std::string ReadSmall(const std::string& path) {
  internal::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

template <class T>
bool Number(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The fields of /proc/<pid>/stat after the command name, which sits in parentheses and may hold
// blanks and parentheses itself: so the fields start after the last ')'.
std::optional<ProcessInfo> ParseStat(pid_t pid, std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::string_view fields[20];
  size_t n = 0;
  while (n < 20) {
    size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    size_t end = rest.find(' ');
    fields[n++] = rest.substr(0, end);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // state, ppid, pgrp, session ... starttime (the 22nd field of the line, the 20th here).
  if (n < 20) return std::nullopt;
  ProcessInfo p;
  p.pid = pid;
  uint64_t ticks = 0;
  if (!Number(fields[1], p.ppid) || !Number(fields[2], p.pgid) || !Number(fields[3], p.sid) ||
      !Number(fields[19], ticks)) {
    return std::nullopt;
  }
  // Clock ticks since boot; a process of the very first tick still gets a start above 0.
  p.start = ticks + 1;
  p.zombie = fields[0] == "Z" || fields[0] == "X";
  p.stopped = fields[0] == "T" || fields[0] == "t";
  return p;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

class heldProcess final : public Pinned {
 public:
  heldProcess(pid_t pid, internal::UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}

  std::optional<ProcessInfo> Info() override {
    auto p = ProcessOf(pid_);
    if (!p || p->zombie) return std::nullopt;
    if (fd_.Valid()) {
      // Looked at after the read: while the held process has not ended it keeps its id, so
      // what was read is about it.
      pollfd f{fd_.Get(), POLLIN, 0};
      if (::poll(&f, 1, 0) != 0) return std::nullopt;
    } else if (start_ == 0) {
      start_ = p->start;
    } else if (p->start != start_) {
      return std::nullopt;
    }
    return p;
  }

  bool Signal(int sig) override {
    if (fd_.Valid()) return ::syscall(SYS_pidfd_send_signal, fd_.Get(), sig, nullptr, 0) == 0;
    return Info() && ::kill(pid_, sig) == 0;
  }

 private:
  const pid_t pid_;
  internal::UniqueFd fd_;
  uint64_t start_ = 0;  // without a descriptor: the start time it was held with
};

}  // namespace

std::unique_ptr<Pinned> Pin(pid_t pid) {
  if (pid <= 1 || pid == ::getpid()) return nullptr;
  internal::UniqueFd fd(PidfdOpen(pid));
  if (!fd.Valid() && errno != ENOSYS) return nullptr;
  auto held = std::make_unique<heldProcess>(pid, std::move(fd));
  if (!held->Info()) return nullptr;
  return held;
}

std::optional<ProcessInfo> ProcessOf(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return ParseStat(pid, ReadSmall("/proc/" + std::to_string(pid) + "/stat"));
}

std::vector<ProcessInfo> ListProcesses() {
  std::vector<ProcessInfo> out;
  DIR* d = ::opendir("/proc");  // close-on-exec in glibc
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    if (!Number(std::string_view(e->d_name), pid) || pid <= 0) continue;
    if (auto p = ProcessOf(pid)) out.push_back(*p);
  }
  ::closedir(d);
  return out;
}

uint64_t StartClockNow() {
  // The kernel gives start times in clock ticks of the boot-time clock, rounded down.
  static const long hz = ::sysconf(_SC_CLK_TCK);
  timespec ts{};
  if (hz <= 0 || 1'000'000'000 % hz != 0 || ::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  const uint64_t ns =
      static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
  return ns / static_cast<uint64_t>(1'000'000'000 / hz) + 1;  // as ParseStat counts
}

std::string BootID() {
  static const std::string id = [] {
    std::string s = ReadSmall("/proc/sys/kernel/random/boot_id");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }();
  return id;
}

bool SignalIf(pid_t pid, int sig, const std::function<bool(const ProcessInfo&)>& still) {
  if (pid <= 1 || pid == ::getpid()) return false;
  // The descriptor pins the process: when the id went to another process before it was
  // opened, the check below looks at that other one, and the signal goes to what was checked.
  internal::UniqueFd fd(PidfdOpen(pid));
  if (!fd.Valid() && errno != ENOSYS) return false;
  auto p = ProcessOf(pid);
  if (!p || p->zombie || !still(*p)) return false;
  if (fd.Valid()) {
    return ::syscall(SYS_pidfd_send_signal, fd.Get(), sig, nullptr, 0) == 0;
  }
  return ::kill(pid, sig) == 0;
}

}  // namespace pelmora::proc
