#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "internal/proc/child_impl.h"
#include "internal/proc/proc.h"

namespace pelmora::proc {

namespace {

constexpr size_t kReadChunk = 64 << 10;
constexpr Duration kDefaultGrace = std::chrono::seconds(2);

// Keeps the first `cap` bytes of a stream.
struct Head {
  size_t cap;
  std::string data;
  bool truncated = false;
  void Add(std::string_view s) {
    size_t room = cap - data.size();
    if (s.size() > room) truncated = true;
    data.append(s.substr(0, room));
  }
};

// Keeps the last `cap` bytes of a stream; trims in batches so a chatty stream costs no more
// than a copy per `cap` bytes.
struct Tail {
  size_t cap;
  std::string data;
  bool truncated = false;
  void Add(std::string_view s) {
    data.append(s);
    if (data.size() > 2 * cap + kReadChunk) Trim();
  }
  void Trim() {
    if (data.size() <= cap) return;
    truncated = true;
    data.erase(0, data.size() - cap);
  }
};

// Reads what the pipe holds now; false once it is at its end (or failed).
template <class Keep>
bool ReadAvailable(int fd, char* buf, Keep& keep) {
  for (;;) {
    ssize_t n = read(fd, buf, kReadChunk);
    if (n > 0) {
      keep.Add(std::string_view(buf, static_cast<size_t>(n)));
      if (static_cast<size_t>(n) < kReadChunk) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string_view TrimAsciiSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

base::Result<RunResult> Run(const Spec& spec, const RunOptions& opts) {
  if (spec.input == Input::kPipe) {
    return base::Fail("proc: Run cannot feed an input pipe");
  }
  if (auto err = opts.ctx.Err()) return base::Fail(*err);
  const Duration grace = opts.grace > Duration::zero() ? opts.grace : kDefaultGrace;
  const int stop_signal = opts.stop_signal != 0 ? opts.stop_signal : SIGTERM;

  int err = 0;
  auto wake = std::make_shared<WakeSlot>();
  wake->fd = internal::MakeEventFd(&err);
  if (!wake->fd.Valid())
    return base::Fail("fork/exec " + spec.path + ": " + internal::ErrnoText(err));

  auto started = Child::Start(spec);
  if (!started) return base::Fail(started.error());
  Child& child = **started;
  Child::Impl& im = ChildAccess::Of(child);

  auto on_done = opts.ctx.AfterFunc([wake] { wake->Wake(); });
  struct StopWake {
    base::AfterFuncHandle& h;
    ~StopWake() { h.Stop(); }
  } stop_wake{on_done};

  std::optional<base::TimePoint> limit;
  if (opts.timeout > Duration::zero()) limit = internal::After(opts.timeout);
  std::optional<base::TimePoint> kill_at;  // set once stopping
  bool killed = false;
  bool ended = false;
  std::optional<base::TimePoint> drain_until;  // set once ended

  RunResult res;
  Head out{opts.out_cap, {}};
  Tail errt{opts.err_cap, {}};
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  int out_fd = im.out.Get();
  int err_fd = im.err.Get();

  for (;;) {
    if (ended && out_fd < 0 && err_fd < 0) break;

    pollfd fds[4];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, pid_i = -1, wake_i = -1;
    if (out_fd >= 0) out_i = n, fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) err_i = n, fds[n++] = {err_fd, POLLIN, 0};
    if (!ended && im.pidfd.Valid()) pid_i = n, fds[n++] = {im.pidfd.Get(), POLLIN, 0};
    // Once stopping, the (still readable) wake has been answered.
    if (!kill_at) wake_i = n, fds[n++] = {wake->fd.Get(), POLLIN, 0};
    std::optional<base::TimePoint> until;
    auto sooner = [&until](std::optional<base::TimePoint> t) {
      if (t && (!until || *t < *until)) until = t;
    };
    if (!kill_at) sooner(limit);
    if (kill_at && !killed) sooner(kill_at);
    sooner(drain_until);
    if (!ended && !im.pidfd.Valid()) sooner(base::SteadyClock::now() + kPollInterval);
    internal::PollUntil(fds, n, until);

    if (out_i >= 0 && fds[out_i].revents && !ReadAvailable(out_fd, buf.get(), out)) out_fd = -1;
    if (err_i >= 0 && fds[err_i].revents && !ReadAvailable(err_fd, buf.get(), errt)) err_fd = -1;

    const auto now = base::SteadyClock::now();
    bool stop_now = false;
    if (wake_i >= 0 && fds[wake_i].revents && opts.ctx.Done()) {
      res.cancelled = true;
      stop_now = true;
    }
    if (!stop_now && !kill_at && limit && now >= *limit) {
      res.timed_out = true;
      stop_now = true;
    }
    if (stop_now && !kill_at) {
      // An ended child is past stopping; its leftovers are given up on instead.
      if (ended) break;
      im.Signal(stop_signal);
      kill_at = internal::After(grace);
    }
    if (kill_at && !killed && now >= *kill_at) {
      im.Signal(SIGKILL);
      killed = true;
    }
    if (!ended) {
      bool maybe = pid_i >= 0 ? fds[pid_i].revents != 0 : !im.pidfd.Valid();
      if (maybe && im.TryReap()) {
        ended = true;
        drain_until = internal::After(im.drain);
      }
    }
    if (drain_until && now >= *drain_until) break;
  }

  res.status = im.Status();
  errt.Trim();
  res.out = std::move(out.data);
  res.out_truncated = out.truncated;
  res.err = std::move(errt.data);
  res.err_truncated = errt.truncated;
  return res;
}

std::optional<base::Error> OutputFailure(const Spec& spec, const RunOptions& opts,
                                         const RunResult& r) {
  const std::string name = BaseName(spec.path);
  if (r.cancelled) {
    auto err = opts.ctx.Err();
    return base::Error::Wrap(err ? *err : base::Error(base::kCanceled), name);
  }
  if (r.timed_out) return base::Error::Wrap(base::Error(base::kDeadlineExceeded), name);
  if (r.status.Success()) return std::nullopt;
  std::string text = name + ": " + r.status.Text();
  auto err = TrimAsciiSpace(r.err);
  if (!err.empty()) {
    text += ": ";
    text += err;
  }
  return base::Error(std::move(text));
}

base::Result<std::string> Output(const Spec& spec, const RunOptions& opts) {
  auto r = Run(spec, opts);
  if (!r) return base::Fail(r.error());
  if (auto err = OutputFailure(spec, opts, *r)) return base::Fail(std::move(*err));
  return std::move(r->out);
}

}  // namespace pelmora::proc
