#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "internal/proc/child_impl.h"
#include "internal/proc/proc.h"
#include "internal/proc/processes.h"
#include "internal/proc/spawn.h"

namespace pelmora::proc {

namespace {

ExitStatus StatusOf(const siginfo_t& si) {
  ExitStatus st;
  switch (si.si_code) {
    case CLD_EXITED:
      st.exited = true;
      st.code = si.si_status;
      break;
    case CLD_DUMPED:
      st.core_dumped = true;
      [[fallthrough]];
    case CLD_KILLED:
      st.signal = si.si_status;
      break;
    default:
      break;
  }
  return st;
}

// Writes all of data into the child's input (in_mu held). Gives up when the input is being
// closed, or when the child has ended with the pipe full: nobody would take the rest.
base::Status WriteAll(Child::Impl& im, std::string_view data) {
  auto fail = [](std::string_view why) { return base::Fail("write stdin: " + std::string(why)); };
  while (!data.empty()) {
    if (!im.in.Valid() || im.in_closing.load()) return fail("standard input is closed");
    ssize_t n = internal::WriteNoSigpipe(im.in.Get(), data);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail(internal::ErrnoText(errno));
    pollfd fds[3] = {{im.in.Get(), POLLOUT, 0}, {im.in_wake.Get(), POLLIN, 0}, {-1, 0, 0}};
    nfds_t nfds = 2;
    if (im.pidfd.Valid()) fds[nfds++] = {im.pidfd.Get(), POLLIN, 0};
    std::optional<base::TimePoint> until;
    if (!im.pidfd.Valid()) until = base::SteadyClock::now() + kPollInterval;
    internal::PollUntil(fds, nfds, until);
    if (fds[1].revents) return fail("standard input is closed");
    if (fds[0].revents) continue;
    if ((nfds == 3 && fds[2].revents) || (!im.pidfd.Valid() && im.EndedNoReap())) {
      return fail("the program has ended");
    }
  }
  return {};
}

// waitid without blocking: the ended child's record, nullopt while it runs, or an error
// (ECHILD: somebody else reaped it, and how it ended is lost).
std::expected<std::optional<siginfo_t>, int> Poll(pid_t pid, int flags) {
  for (;;) {
    siginfo_t si{};
    if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | flags) == 0) {
      if (si.si_pid == 0) return std::nullopt;
      return si;
    }
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Enters a child just started, which waits to run, in `ledger`. A child whose start cannot be
// read could not be told from a process that took over its id later: it is not entered, and so
// must not run.
base::Status Enter(Child::Impl& im, Ledger& ledger, const Leftover& how) {
  auto info = ProcessOf(im.pid);
  if (!info) {
    return base::Fail(kNotRecorded,
                      "the start of process " + std::to_string(im.pid) + " cannot be read");
  }
  LedgerEntry e{
      .kind = how.kind,
      .scope = im.session  ? Scope::kSession
               : im.leader ? Scope::kGroup
                           : Scope::kProcess,
      .id = im.pid,
      .start = info->start,
      .signal = how.signal,
      .grace = how.grace,
  };
  if (auto st = ledger.Add(e); !st) return st;
  im.entry = e;
  return {};
}

}  // namespace

bool Child::Impl::TryReap() {
  bool now = false;
  {
    std::lock_guard lk(mu);
    if (!ReapLocked(&now)) return false;
  }
  // Out of the ledger once reaped: from here on its ids may go to other processes. Only the
  // call that reaped it does this, outside the lock (it writes a file).
  if (now && ledger) ledger->Remove(entry.scope, entry.id, entry.start);
  return true;
}

bool Child::Impl::ReapLocked(bool* now) {
  if (reaped) return true;
  if (kill_group_on_exit && leader) {
    // The ended leader still holds its id (and so its group's and session's) until it is
    // reaped: the last moment a group or session signal is sure to reach only its own.
    auto ended = Poll(pid, WNOWAIT);
    if (ended && !*ended) return false;
    if (ended && pid > 1) {
      if (session) {
        KillSession(pid);
      } else {
        kill(-pid, SIGKILL);
      }
    }
  }
  auto ended = Poll(pid, 0);
  if (ended && !*ended) return false;
  if (ended) status = StatusOf(**ended);
  reaped = true;
  *now = true;
  return true;
}

bool Child::Impl::EndedNoReap() {
  std::lock_guard lk(mu);
  if (reaped) return true;
  auto ended = Poll(pid, WNOWAIT);
  return !ended || *ended;
}

bool Child::Impl::WaitEnded(std::optional<base::TimePoint> deadline) {
  if (pidfd.Valid()) {
    pollfd p{pidfd.Get(), POLLIN, 0};
    return internal::PollUntil(&p, 1, deadline) > 0;
  }
  for (;;) {
    if (EndedNoReap()) return true;
    auto now = base::SteadyClock::now();
    if (deadline && now >= *deadline) return false;
    auto step = kPollInterval;
    if (deadline) step = std::min<Duration>(step, *deadline - now);
    std::this_thread::sleep_for(step);
  }
}

void Child::Impl::Signal(int sig) {
  std::lock_guard lk(mu);
  if (reaped || pid <= 1) return;
  if (session) {
    SignalSession(pid, sig);
  } else {
    kill(leader ? -pid : pid, sig);
  }
}

ExitStatus Child::Impl::Status() {
  std::lock_guard lk(mu);
  return status;
}

base::Result<std::unique_ptr<Child>> Child::Start(const Spec& spec) {
  auto impl = std::make_unique<Impl>();
  if (spec.input != Input::kNull) {
    int err = 0;
    impl->in_wake = internal::MakeEventFd(&err);
    if (!impl->in_wake.Valid()) {
      return base::Fail("fork/exec " + spec.path + ": " + internal::ErrnoText(err));
    }
  }
  impl->leader = spec.group != Group::kInherit;
  impl->session = spec.group == Group::kOwnSession;
  // A child to be entered in the ledger waits until it is, and never runs when it cannot be: a
  // run killed at any moment leaves no child running that the next start cannot find.
  std::function<base::Status(pid_t)> held;
  if (auto ledger = spec.leftover ? Ledger::Current() : nullptr) {
    held = [&im = *impl, ledger, &how = *spec.leftover](pid_t pid) -> base::Status {
      im.pid = pid;
      if (auto st = Enter(im, *ledger, how); !st) return st;
      im.ledger = ledger;
      return {};
    };
  }
  auto sp = internal::Spawn(spec, held);
  if (!sp) {
    if (impl->ledger) impl->ledger->Remove(impl->entry.scope, impl->entry.id, impl->entry.start);
    return base::Fail(sp.error());
  }
  impl->pid = sp->pid;
  impl->kill_group_on_exit = spec.kill_group_on_exit;
  impl->input = spec.input;
  impl->drain = spec.drain > Duration::zero() ? spec.drain : kDefaultDrain;
  impl->pidfd = std::move(sp->pidfd);
  impl->out = std::move(sp->out);
  impl->err = std::move(sp->err);
  impl->in = std::move(sp->in);

  if (spec.input == Input::kText) {
    // Most texts fit into the pipe at once; a longer one is written by a task of its own so
    // the caller can read the output meanwhile.
    std::string_view text = spec.input_text;
    bool full = false;
    while (!text.empty() && !full) {
      ssize_t n = internal::WriteNoSigpipe(impl->in.Get(), text);
      if (n > 0) {
        text.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        full = true;
      } else if (!(n < 0 && errno == EINTR)) {
        break;  // the child is gone already (or its input is)
      }
    }
    if (!full) {
      impl->in.Reset();
    } else {
      // The task touches the Impl, which the Child's destructor keeps alive until the task has
      // been joined.
      Impl* im = impl.get();
      impl->tasks.Go([im, rest = std::string(text)] {
        std::lock_guard lk(im->in_mu);
        (void)WriteAll(*im, rest);
        im->in.Reset();
      });
    }
  }
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() {
  impl_->in_closing.store(true);
  internal::Notify(impl_->in_wake.Get());
  if (!impl_->TryReap()) {
    impl_->Signal(SIGKILL);
    Wait();
  }
  impl_->tasks.Wait();
}

pid_t Child::Pid() const { return impl_->pid; }

void Child::Signal(int sig) { impl_->Signal(sig); }

base::Status Child::WriteInput(std::string_view data) {
  Impl& im = *impl_;
  if (im.input != Input::kPipe) return base::Fail("write stdin: standard input is not a pipe");
  std::lock_guard lk(im.in_mu);
  if (!im.in.Valid() || im.in_closing.load()) {
    return base::Fail("write stdin: standard input is closed");
  }
  return WriteAll(im, data);
}

void Child::CloseInput() {
  Impl& im = *impl_;
  im.in_closing.store(true);
  internal::Notify(im.in_wake.Get());
  std::lock_guard lk(im.in_mu);
  im.in.Reset();
}

ExitStatus Child::Wait() {
  while (!impl_->TryReap()) impl_->WaitEnded(std::nullopt);
  return impl_->Status();
}

std::optional<ExitStatus> Child::WaitFor(Duration d) {
  const auto deadline = internal::After(d);
  while (!impl_->TryReap()) {
    if (!impl_->WaitEnded(deadline) && !impl_->TryReap()) return std::nullopt;
  }
  return impl_->Status();
}

std::optional<ExitStatus> Child::Wait(const base::Context& ctx) {
  Impl& im = *impl_;
  if (im.TryReap()) return im.Status();
  int err = 0;
  auto slot = std::make_shared<WakeSlot>();
  slot->fd = internal::MakeEventFd(&err);
  // Without an eventfd the context is looked at every poll interval instead.
  const bool woken = slot->fd.Valid();
  auto wake = ctx.AfterFunc([slot] { slot->Wake(); });
  std::optional<ExitStatus> st;
  for (;;) {
    if (im.TryReap()) {
      st = im.Status();
      break;
    }
    if (ctx.Done()) break;
    pollfd fds[2] = {{-1, 0, 0}, {-1, 0, 0}};
    nfds_t n = 0;
    if (woken) fds[n++] = {slot->fd.Get(), POLLIN, 0};
    if (im.pidfd.Valid()) fds[n++] = {im.pidfd.Get(), POLLIN, 0};
    std::optional<base::TimePoint> until;
    if (!woken || !im.pidfd.Valid()) until = base::SteadyClock::now() + kPollInterval;
    internal::PollUntil(fds, n, until);
  }
  wake.Stop();
  std::lock_guard lk(slot->mu);
  slot->fd.Reset();
  return st;
}

bool Child::Exited() const { return impl_->TryReap(); }

ExitStatus Child::Stop(int sig, Duration grace) {
  if (!impl_->TryReap()) {
    impl_->Signal(sig);
    if (auto st = WaitFor(grace)) return *st;
    impl_->Signal(SIGKILL);
  }
  return Wait();
}

bool Alive(pid_t pid) {
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace pelmora::proc
