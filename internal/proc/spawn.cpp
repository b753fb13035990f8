#include "internal/proc/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace pelmora::proc::internal {

namespace {

std::atomic<bool> pidfd_disabled{false};

base::Error StartError(const Spec& spec, std::string_view why) {
  return base::Error("fork/exec " + spec.path + ": " + std::string(why));
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// execve reads C strings: an embedded NUL would silently cut an argument short, so it is
// refused as Go refuses it.
bool AnyNul(const Spec& spec) {
  if (HasNul(spec.path) || HasNul(spec.dir) || (spec.argv0 && HasNul(*spec.argv0))) return true;
  for (const auto& a : spec.args) {
    if (HasNul(a)) return true;
  }
  if (spec.env) {
    for (const auto& e : *spec.env) {
      if (HasNul(e)) return true;
    }
  }
  return false;
}

// posix_spawn's attributes and file actions, released on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int OpenPidfd(pid_t pid) {
  if (pidfd_disabled.load(std::memory_order_relaxed)) return -1;
  // pidfd_open always makes the descriptor close-on-exec. Without it (kernels before 5.3) the
  // layer falls back to polling waitid.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// What a held child does between its fork and its program, all prepared beforehand: it may call
// only what is safe after a fork in a program with threads (no allocation, no locks).
struct heldChild {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: the parent's
  bool session = false;
  bool group = false;
  int in = -1;  // the standard streams' sources; -1: /dev/null
  int out = -1;
  int err = -1;
  bool merge = false;   // standard error goes where standard output goes
  int go = -1;          // one byte: run the program; the end of the file: the parent is gone
  int goWrite = -1;     // the parent's end of `go`, which the child must not hold
  int report = -1;      // close-on-exec: the errno of a step that failed
  int reportRead = -1;  // the parent's end of `report`
  // Above every descriptor the process can have (its limit when the child was forked): where
  // close_range is refused (an older kernel, a seccomp profile), descriptors are closed one by
  // one up to here.
  unsigned fdBound = 0;
};

// Closes the descriptors from..to (both included, `to` held to the bound). Async-signal-safe.
void CloseRange(unsigned from, unsigned to, unsigned bound) {
  if (from > to) return;
  if (::close_range(from, to, 0) == 0) return;
  for (unsigned fd = from; fd <= to && fd < bound; ++fd) (void)::close(static_cast<int>(fd));
}

// Closes every descriptor above 2 but those in `keep` (each -1 or above 2). Async-signal-safe.
template <size_t N>
void CloseAllBut(int (&keep)[N], unsigned bound) {
  std::sort(std::begin(keep), std::end(keep));
  unsigned from = 3;
  for (int fd : keep) {
    if (fd < static_cast<int>(from)) continue;
    CloseRange(from, static_cast<unsigned>(fd) - 1, bound);
    from = static_cast<unsigned>(fd) + 1;
  }
  CloseRange(from, ~0u, bound);
}

[[noreturn]] void RunHeld(const heldChild& c) {
  auto fail = [&](int e) {
    (void)!::write(c.report, &e, sizeof e);
    ::_exit(127);
  };
  // The parent's ends first, by name: whatever becomes of the closing below, this child must see
  // the end of `go` once the parent is gone, or it would wait for ever holding all it inherited
  // (the app lock among them).
  (void)::close(c.goWrite);
  (void)::close(c.reportRead);
  // Nothing of the parent's but what the child needs, before it waits: a sibling started at the
  // same time must not hold this child's `go` open, nor this child its sibling's (each would
  // wait for the other for ever once the parent died).
  int keep[] = {c.go, c.report, c.in, c.out, c.err};
  CloseAllBut(keep, c.fdBound);
  // The group or session first: once Spawn returns, signals to it reach the child.
  if (c.session && ::setsid() < 0) fail(errno);
  if (c.group && ::setpgid(0, 0) < 0) fail(errno);
  char go = 0;
  ssize_t n;
  do {
    n = ::read(c.go, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);  // the parent died before the child was recorded: never run

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  auto place = [&](int from, int to, int flags) {
    if (from < 0) {
      from = ::open("/dev/null", flags);
      if (from < 0) fail(errno);
      if (from == to) return;
      if (::dup2(from, to) < 0) fail(errno);
      ::close(from);
    } else if (from == to) {
      if (::fcntl(to, F_SETFD, 0) < 0) fail(errno);
    } else if (::dup2(from, to) < 0) {
      fail(errno);
    }
  };
  place(c.in, STDIN_FILENO, O_RDONLY);
  place(c.out, STDOUT_FILENO, O_WRONLY);
  place(c.merge ? STDOUT_FILENO : c.err, STDERR_FILENO, O_WRONLY);
  // As the spawn path does: nothing of ours but the standard three (and the report, which
  // closes on exec).
  int report[] = {c.report};
  CloseAllBut(report, c.fdBound);
  if (c.dir != nullptr && ::chdir(c.dir) < 0) fail(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(c.path, c.argv, c.envp);
  fail(errno);
  ::_exit(127);
}

// The bound of HeldChild::fdBound: the process's limit on descriptors, itself held to what the
// kernel allows at most.
unsigned DescriptorBound() {
  constexpr rlim_t kMost = 1 << 20;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMost;
  return static_cast<unsigned>(std::min(lim.rlim_cur, kMost));
}

// Starts the child held: it waits before its program runs until `held` has answered for its id,
// and never runs it when this process dies first or `held` fails (its error is the answer).
// Answers once the program runs.
base::Result<pid_t> ForkHeld(const Spec& spec, heldChild c,
                             const std::function<base::Status(pid_t)>& held) {
  int err = 0;
  auto go = MakePipe(&err);
  if (!go) return base::Fail(StartError(spec, ErrnoText(err)));
  auto report = MakePipe(&err);
  if (!report) return base::Fail(StartError(spec, ErrnoText(err)));
  if (report->write.Get() < 3) {
    // Out of the way of the standard three, which the child sets up before it execs.
    report->write = UniqueFd(::fcntl(report->write.Get(), F_DUPFD_CLOEXEC, 3));
    if (!report->write.Valid()) return base::Fail(StartError(spec, ErrnoText(errno)));
  }
  c.go = go->read.Get();
  c.goWrite = go->write.Get();
  c.report = report->write.Get();
  c.reportRead = report->read.Get();
  c.fdBound = DescriptorBound();
  // No handler of ours may run in the child before it has set every signal to its default.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::_Fork();
  if (pid == 0) RunHeld(c);
  const int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  go->read.Reset();
  report->write.Reset();
  if (pid < 0) return base::Fail(StartError(spec, ErrnoText(forkErr)));

  auto reap = [pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  if (auto st = held(pid); !st) {
    // Not recorded, so never run: the end of `go` makes the child leave, and it is reaped here,
    // so nobody signals its id later.
    go->write.Reset();
    reap();
    return base::Fail(base::Error::Wrap(st.error(), "fork/exec " + spec.path));
  }
  (void)WriteNoSigpipe(go->write.Get(), "g");
  go->write.Reset();
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report->read.Get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return pid;  // the report closed with the exec
  // It failed before its program ran: reaped here, so nobody signals its id later.
  reap();
  return base::Fail(StartError(spec, ErrnoText(n == sizeof childErr ? childErr : EIO)));
}

}  // namespace

void DisablePidfdForTesting(bool disabled) { pidfd_disabled.store(disabled); }

base::Result<Spawned> Spawn(const Spec& spec, const std::function<base::Status(pid_t)>& held) {
  if (spec.path.empty() || spec.path[0] != '/') {
    return base::Fail(StartError(spec, "not an absolute path"));
  }
  if (AnyNul(spec)) return base::Fail(StartError(spec, "invalid argument"));
  if (spec.out == Output::kMerge) {
    return base::Fail(StartError(spec, "standard output cannot be merged into itself"));
  }
  // posix_spawn reports a missing working folder as it reports a missing program; ask first so
  // the error names the right one.
  if (!spec.dir.empty()) {
    struct stat st;
    if (stat(spec.dir.c_str(), &st) != 0) {
      return base::Fail("chdir " + spec.dir + ": " + ErrnoText(errno));
    }
    if (!S_ISDIR(st.st_mode)) return base::Fail("chdir " + spec.dir + ": " + ErrnoText(ENOTDIR));
  }

  int err = 0;
  auto pipe_failed = [&] { return base::Fail(StartError(spec, ErrnoText(err))); };
  std::optional<Pipe> in, out, errp;
  if (spec.input != Input::kNull && !(in = MakePipe(&err))) return pipe_failed();
  if (spec.out == Output::kCapture && !(out = MakePipe(&err))) return pipe_failed();
  if (spec.err == Output::kCapture && !(errp = MakePipe(&err))) return pipe_failed();

  SpawnSetup s;
  auto* fa = &s.actions;
  if (in) {
    posix_spawn_file_actions_adddup2(fa, in->read.Get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (out) {
    posix_spawn_file_actions_adddup2(fa, out->write.Get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (spec.err == Output::kMerge) {
    posix_spawn_file_actions_adddup2(fa, STDOUT_FILENO, STDERR_FILENO);
  } else if (errp) {
    posix_spawn_file_actions_adddup2(fa, errp->write.Get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Close-on-exec covers what this layer opens; this also covers descriptors that other code
  // opened without it, so a child holds nothing of ours but its standard three.
  posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(fa, spec.dir.c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.group == Group::kOwnGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, 0);
  } else if (spec.group == Group::kOwnSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&s.attr, flags);
  // We may block SIGINT/SIGTERM and ignore SIGPIPE; the child starts clean whatever we do.
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&s.attr, &mask);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.argv0 ? spec.argv0->c_str() : spec.path.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (spec.env) {
    envp.reserve(spec.env->size() + 1);
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  if (held) {
    auto forked = ForkHeld(spec,
                           heldChild{.path = spec.path.c_str(),
                                     .argv = argv.data(),
                                     .envp = env,
                                     .dir = spec.dir.empty() ? nullptr : spec.dir.c_str(),
                                     .session = spec.group == Group::kOwnSession,
                                     .group = spec.group == Group::kOwnGroup,
                                     .in = in ? in->read.Get() : -1,
                                     .out = out ? out->write.Get() : -1,
                                     .err = errp ? errp->write.Get() : -1,
                                     .merge = spec.err == Output::kMerge},
                           held);
    if (!forked) return base::Fail(forked.error());
    pid = *forked;
  } else {
    int rc = posix_spawn(&pid, spec.path.c_str(), fa, &s.attr, argv.data(), env);
    if (rc != 0) return base::Fail(StartError(spec, ErrnoText(rc)));
  }

  Spawned sp;
  sp.pid = pid;
  sp.pidfd = UniqueFd(OpenPidfd(pid));
  if (in) {
    SetNonBlocking(in->write.Get());
    sp.in = std::move(in->write);
  }
  if (out) {
    SetNonBlocking(out->read.Get());
    sp.out = std::move(out->read);
  }
  if (errp) {
    SetNonBlocking(errp->read.Get());
    sp.err = std::move(errp->read);
  }
  // The child's ends close here, with the Pipe records.
  return sp;
}

}  // namespace pelmora::proc::internal
