#include "internal/agent/process.h"

#include <signal.h>

#include <mutex>
#include <utility>

#include "internal/base/latch.h"
#include "internal/base/task_group.h"
#include "internal/base/timer.h"

namespace pelmora::agent {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kOutputWait = 5s;
constexpr base::Duration kCloseAfterKill = 3s;
// An engine command left behind by an application that died is stopped as a run is: an
// interrupt to its group, the kill 8 s later.
constexpr base::Duration kLeftoverGrace = 8s;
constexpr size_t kTailMax = 4096;

WaitResult resultOf(const proc::ExitStatus& st) {
  if (st.Success()) return {};
  std::optional<int> status;
  if (st.exited) {
    status = st.code;
  } else if (st.signal != 0) {
    status = -1;
  }
  return std::unexpected(WaitError{base::Error(st.Text()), status});
}

// The standard starter's process record.
//
// The copiers run as tasks of the record's own group, which its destructor joins before any
// member they touch is gone. Closing a stream is cancelling its context: the stream's reader
// wakes at once, and a timer that fires after the record is gone cancels nothing (a CancelFunc
// holds its context weakly).
class realProc final : public Proc, private Stream {
 public:
  realProc(std::unique_ptr<proc::Child> child, const SpawnOptions& opts,
           std::shared_ptr<agent::Input> input)
      : child_(std::move(child)),
        output_wait_(base::OrDefault(opts.OutputWait, kOutputWait)),
        close_after_kill_(base::OrDefault(opts.CloseAfterKill, kCloseAfterKill)),
        input_(std::move(input)) {
    std::tie(out_ctx_, close_out_) = base::WithCancel(base::Context::Background());
    std::tie(err_ctx_, stop_err_) = base::WithCancel(base::Context::Background());
    std::tie(in_ctx_, stop_in_) = base::WithCancel(base::Context::Background());
  }

  ~realProc() override {
    {
      std::lock_guard lk(mu_);
      close_timer_.Stop();
    }
    stop_in_();
    stop_err_();
    close_out_();
    if (input_) child_->CloseInput();
    tasks_.Wait();
    // child_ goes last: a child still running is killed with its group and reaped.
  }

  void start() {
    bool copying = tasks_.Go([this] {
      child_->ReadStderr(err_ctx_, [this](std::string_view s) { tail_.Write(s); });
      err_done_.Close();
    });
    if (!copying) err_done_.Close();
    if (!input_) return;
    bool feeding = tasks_.Go([this] { copyInput(); });
    if (!feeding) {
      child_->CloseInput();
      input_->CloseRead();
    }
  }

  base::Status Interrupt() override { return interruptGroup(child_.get()); }

  base::Status Kill() override {
    auto st = killGroup(child_.get());
    std::lock_guard lk(mu_);
    // Both pipes: Wait would otherwise still wait out the output wait for a standard error
    // that a process outside the group keeps open.
    if (!close_timer_.Armed()) {
      close_timer_ = base::TimerService::Default().After(close_after_kill_,
                                                         [close = close_out_, stop = stop_err_] {
                                                           close();
                                                           stop();
                                                         });
    }
    return st;
  }

  std::string StderrTail() override { return tail_.Bytes(); }

  Stream& Stdout() override { return *this; }

  WaitResult Wait() override {
    std::call_once(waited_, [this] {
      proc::ExitStatus st = child_->Wait();
      // Output a descendant keeps open no longer holds us after the output wait.
      if (!err_done_.WaitFor(output_wait_)) stop_err_();
      err_done_.Wait();
      close_out_();
      stop_in_();
      result_ = resultOf(st);
    });
    return result_;
  }

  bool WaitExit(const base::Context& ctx) override { return child_->Wait(ctx).has_value(); }

  base::Status Read(const base::Context& ctx, size_t max,
                    const std::function<void(std::string_view)>& fn) override {
    if (out_ctx_.Done()) return base::Fail(ErrClosed);
    auto [rctx, cancel] = base::WithCancel(ctx);
    auto closing = out_ctx_.AfterFunc([cancel] { cancel(); });
    proc::ReadEnd end =
        max == kNoLimit ? child_->ReadStdout(rctx, fn) : child_->ReadStdoutUpTo(rctx, max, fn);
    closing.Stop();
    cancel();
    switch (end) {
      case proc::ReadEnd::kEof:
      case proc::ReadEnd::kLimit:
        return {};
      case proc::ReadEnd::kCancelled:
        if (auto err = ctx.Err()) return base::Fail(*err);
        return base::Fail(ErrClosed);
      case proc::ReadEnd::kHeldOpen:
      case proc::ReadEnd::kStopped:
        return base::Fail(ErrClosed);
      case proc::ReadEnd::kLineTooLong:
      case proc::ReadEnd::kError:
        break;
    }
    return base::Fail("read |0: read failed");
  }

 private:
  void copyInput() {
    for (;;) {
      auto chunk = input_->Read(in_ctx_);
      if (!chunk || chunk->empty()) break;
      if (!child_->WriteInput(*chunk)) break;
    }
    child_->CloseInput();
    input_->CloseRead();
  }

  std::unique_ptr<proc::Child> child_;
  const base::Duration output_wait_;
  const base::Duration close_after_kill_;
  const std::shared_ptr<agent::Input> input_;
  tailBuffer tail_{kTailMax};

  base::Context out_ctx_;  // ends when the standard output is closed
  base::CancelFunc close_out_;
  base::Context err_ctx_;  // ends when the standard-error copier must give up
  base::CancelFunc stop_err_;
  base::Context in_ctx_;  // ends when the input copier must give up
  base::CancelFunc stop_in_;
  base::Latch err_done_;  // the standard-error copier has ended

  std::mutex mu_;
  base::Timer close_timer_;  // guarded by mu_: closes the standard output after Kill

  std::once_flag waited_;
  WaitResult result_;  // set once, under waited_

  base::TaskGroup tasks_;  // last member: joined before the others go
};

base::Result<std::shared_ptr<Proc>> spawnWith(const Cmd& cmd, const SpawnOptions& opts) {
  proc::Spec spec{
      .path = cmd.Path,
      .args = cmd.Args,
      .env = cmd.Env,
      .dir = cmd.Dir,
      .group = proc::Group::kOwnGroup,
      .out = proc::Output::kCapture,
      .err = proc::Output::kCapture,
      .drain = base::OrDefault(opts.OutputWait, kOutputWait),
      .kill_group_on_exit = cmd.KillGroupOnExit,
      .leftover = proc::Leftover{"engine", SIGINT, kLeftoverGrace},
  };
  if (cmd.Input) {
    spec.input = proc::Input::kPipe;
  } else if (!cmd.Stdin.empty()) {
    spec.input = proc::Input::kText;
    spec.input_text = cmd.Stdin;
  }
  auto child = proc::Child::Start(spec);
  if (!child) return base::Fail(child.error());
  auto p = std::make_shared<realProc>(std::move(*child), opts, cmd.Input);
  p->start();
  return p;
}

}  // namespace

base::Result<std::shared_ptr<Proc>> Spawn(const Cmd& cmd) { return spawnWith(cmd, {}); }

Starter Spawner(SpawnOptions opts) {
  return [opts](const Cmd& cmd) { return spawnWith(cmd, opts); };
}

size_t tailBuffer::Write(std::string_view p) {
  std::lock_guard lk(mu_);
  if (p.size() >= max_) {
    buf_.assign(p.substr(p.size() - max_));
  } else {
    size_t keep = std::min(buf_.size(), max_ - p.size());
    buf_.erase(0, buf_.size() - keep);
    buf_.append(p);
  }
  return p.size();
}

std::string tailBuffer::Bytes() const {
  std::lock_guard lk(mu_);
  return buf_;
}

base::Status interruptGroup(proc::Child* child) {
  if (child) child->Signal(SIGINT);
  return {};
}

base::Status killGroup(proc::Child* child) {
  if (child) child->Signal(SIGKILL);
  return {};
}

}  // namespace pelmora::agent
