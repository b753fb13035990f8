// One engine process of a run: its start, its output turned into events, its time limits and
// stop sequence, and its final event.

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/agent/lines.h"
#include "internal/agent/run_texts.h"
#include "internal/agent/runner.h"
#include "internal/agent/token_guard.h"
#include "internal/base/task_group.h"
#include "internal/base/timer.h"
#include "internal/proc/ledger.h"

namespace pelmora::agent {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kMaxStall = 6min;
constexpr base::Duration kMaxTurn = 30min;
constexpr base::Duration kKillAfter = 8s;
// How far the reader may run ahead of the delivery of events.
constexpr size_t kLineQueue = 64;

// The outputs of one line of the engine, as its parser gave them (none for a line it cannot
// read).
using lineOuts = std::vector<out>;

// What the loop of one engine process waits for: the lines of the reader, each parsed into its
// outputs (a bounded queue the reader waits on while it is full), and the other sources, each a
// flag set by its watcher. The loop takes one at a time: a stop first; then the end, once the
// output and the process have both ended and every line was taken; then the timers that fire
// once, before lines, so a chatty engine cannot starve them; the silence timer only when no line
// is waiting (a waiting line re-arms it anyway).
class inbox {
 public:
  enum class Item { kCtx, kStop, kTurn, kEnd, kLine, kStall, kDone };

  // The reader's side.
  void pushLine(lineOuts line) {
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return lines_.size() < kLineQueue; });
    lines_.push_back(std::move(line));
    ready_.notify_one();
  }
  void closeLines() { setFlag(linesClosed_); }
  void exited() { setFlag(exited_); }

  void contextEnded() { setFlag(ctx_); }
  void stopClosed() { setFlag(stop_); }
  void turnFired() { setFlag(turn_); }
  void endFired() { setFlag(end_); }
  // A new silence period: a firing of an earlier one no longer counts.
  uint64_t rearmStall() {
    std::lock_guard lk(mu_);
    stall_ = false;
    return ++stallGen_;
  }
  void stallFired(uint64_t gen) {
    std::lock_guard lk(mu_);
    if (gen != stallGen_) return;
    stall_ = true;
    ready_.notify_one();
  }

  // The loop's side: waits for the next thing to handle; kDone once the output has ended, every
  // line was taken and the process has ended.
  Item next(lineOuts& line) {
    std::unique_lock lk(mu_);
    ready_.wait(lk, [&] {
      return ctx_ || stop_ || turn_ || end_ || !lines_.empty() || stall_ ||
             (linesClosed_ && exited_);
    });
    if (std::exchange(ctx_, false)) return Item::kCtx;
    if (std::exchange(stop_, false)) return Item::kStop;
    // Once all is over, a timer that fired meanwhile has nothing left to act on.
    if (lines_.empty() && linesClosed_ && exited_) return Item::kDone;
    if (std::exchange(turn_, false)) return Item::kTurn;
    if (std::exchange(end_, false)) return Item::kEnd;
    if (!lines_.empty()) {
      line = std::move(lines_.front());
      lines_.pop_front();
      room_.notify_one();
      return Item::kLine;
    }
    stall_ = false;
    return Item::kStall;
  }

 private:
  void setFlag(bool& flag) {
    std::lock_guard lk(mu_);
    flag = true;
    ready_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable ready_;  // the loop waits here
  std::condition_variable room_;   // the reader waits here while the queue is full
  std::deque<lineOuts> lines_;
  bool linesClosed_ = false;
  bool exited_ = false;
  bool ctx_ = false;
  bool stop_ = false;
  bool turn_ = false;
  bool end_ = false;
  bool stall_ = false;
  uint64_t stallGen_ = 0;
};

// The process as the kill timer sees it. The timer never owns the process: were it to drop the
// last reference, the process would be torn down on the timer thread, whose wake-ups its own
// tasks wait for.
struct killTarget {
  std::mutex mu;
  Proc* proc = nullptr;  // guarded by mu; null once the process is done with
};

}  // namespace

Runner::pumped Runner::pump(const base::Context& ctx, lineParser& parser, Sink& sink,
                            activeRun& run, const Spec& spec, const Cmd& cmd) {
  auto started = Sys.start(cmd);
  if (!started) {
    log(spec, "CLI 띄우기: " + started.error().Text());
    // An engine that could not be entered in the list of children was never run: the app
    // folder failed, not the engine.
    const bool unrecorded = started.error().Is(proc::kNotRecorded);
    return pumped{
        .ev = agent::Event{.Type = "error", .Code = unrecorded ? "internal" : "cli_missing"}};
  }
  std::shared_ptr<Proc> proc = std::move(*started);
  auto box = std::make_shared<inbox>();
  auto target = std::make_shared<killTarget>();
  target->proc = proc.get();

  base::TaskGroup tasks;
  bool reading = tasks.Go([&proc, &box, &parser] {
    // Each line is parsed where it was read, and only its outputs go on to the loop: the
    // splitter's buffer and the parser's serve every line of the process, so a second long line
    // finds its memory ready. Both are given back when the output ends, and a line too long to
    // keep memory for (base::kKeptBuffer) gives it back once parsed.
    LineSplitter lines(base::kKeptBuffer);
    auto parse = [&box, &parser](std::string_view line) { box->pushLine(parser.linePadded(line)); };
    (void)proc->Stdout().Read(base::Context::Background(), Stream::kNoLimit,
                              [&](std::string_view chunk) { lines.Feed(chunk, parse); });
    // A read that failed still hands on what it had of a last line.
    lines.Finish(parse);
    box->closeLines();
  });
  if (!reading) {
    (void)proc->Kill();
    box->closeLines();
  }
  // The process's end is watched apart from its output: one may end long before the other.
  // Reaping it here also ends whatever it left in its process group (Cmd::KillGroupOnExit).
  bool watching = tasks.Go([&proc, &box] {
    (void)proc->WaitExit(base::Context::Background());
    box->exited();
  });
  if (!watching) box->exited();  // Wait below then waits for the process itself

  auto& timers = base::TimerService::Default();
  const base::Duration maxStall = base::OrDefault(MaxStall, kMaxStall);
  const base::Duration killAfter = base::OrDefault(KillAfter, kKillAfter);
  base::Timer stallTimer =
      timers.After(maxStall, [box, gen = box->rearmStall()] { box->stallFired(gen); });
  base::Timer turnTimer =
      timers.After(base::OrDefault(MaxTurn, kMaxTurn), [box] { box->turnFired(); });
  base::Timer endTimer;
  base::Timer killTimer;
  base::AfterFuncHandle ctxWatch = ctx.AfterFunc([box] { box->contextEnded(); });
  base::AfterFuncHandle stopWatch = run.stop.AfterFunc([box] { box->stopClosed(); });

  // Every text of the run is hidden as it leaves, after the parser has decoded and joined it.
  const tokenRuns guard(spec.RunToken);
  tokenHold hold(spec.RunToken);
  auto deliver = [&](agent::Event ev) {
    hold.pass(std::move(ev), [&](const agent::Event& e) { sink.Event(spec.RunID, e); });
  };
  std::string failure;
  std::string detail;
  std::optional<Usage> usage;
  bool stopping = false;
  bool turnEnded = false;
  bool finished = false;

  // Armed at most once per process and never moved.
  auto armKill = [&] {
    if (killTimer.Armed()) return;
    killTimer = timers.After(killAfter, [target] {
      std::lock_guard lk(target->mu);
      if (target->proc) (void)target->proc->Kill();
    });
  };
  auto interrupt = [&] {
    (void)proc->Interrupt();
    armKill();
  };

  auto handleLine = [&](lineOuts& line) {
    if (!failure.empty()) {
      // After a failure nothing is delivered, but a later line may still tell the failure's
      // detail and the token counts; after a violation nothing counts at all.
      if (failure == "guard_failed") return;
      for (out& o : line) {
        if (detail.empty() && !o.detail.empty()) detail = std::move(o.detail);
        if (o.usage) usage = o.usage;
      }
      return;
    }
    for (out& o : line) {
      if (o.usage) usage = o.usage;
      if (!o.violation.empty()) {
        log(spec, "지킴이: " + o.violation);
        (void)proc->Kill();
        failure = "guard_failed";
        return;
      }
      if (!o.fail.empty()) {
        if (stopping) continue;
        interrupt();
        failure = std::move(o.fail);
        detail = std::move(o.detail);
        return;
      }
      if (!o.session.empty()) {
        sink.Session(spec.RunID, guard.hide(o.session).value_or(o.session));
      } else if (o.end) {
        if (!endTimer.Armed()) endTimer = timers.After(killAfter, [box] { box->endFired(); });
        if (!stopping) finished = true;
        turnEnded = true;
      } else if (o.event) {
        deliver(std::move(*o.event));
      }
    }
  };

  // The watch lasts until the output and the process have both ended: a process that lets go of
  // its output and runs on is still stopped, timed out and killed as one that writes.
  lineOuts line;
  for (bool done = false; !done;) {
    switch (box->next(line)) {
      case inbox::Item::kCtx:
        ctxWatch.Stop();
        interrupt();
        stopping = true;
        break;
      case inbox::Item::kStop:
        stopWatch.Stop();
        interrupt();
        stopping = true;
        break;
      case inbox::Item::kTurn:
      case inbox::Item::kStall:
        if (failure.empty() && !stopping) failure = "timeout";
        interrupt();
        break;
      case inbox::Item::kEnd:
        interrupt();
        break;
      case inbox::Item::kLine: {
        uint64_t gen = box->rearmStall();
        stallTimer = timers.After(maxStall, [box, gen] { box->stallFired(gen); });
        handleLine(line);
        break;
      }
      case inbox::Item::kDone:
        done = true;
        break;
    }
  }

  // Text held back as a possible piece of the token goes out, hidden, before the final event.
  if (auto rest = hold.rest()) sink.Event(spec.RunID, *rest);

  WaitResult waited = proc->Wait();
  // Kept as a tail, the output may begin inside the token; the engine's runs read the tail for
  // failures and details.
  std::string tail = proc->StderrTail();
  if (auto hidden = guard.hide(tail)) tail = std::move(*hidden);
  killTimer.Stop();
  endTimer.Stop();
  turnTimer.Stop();
  stallTimer.Stop();
  ctxWatch.Stop();
  stopWatch.Stop();
  {
    std::lock_guard lk(target->mu);
    target->proc = nullptr;
  }
  tasks.Wait();

  if (!failure.empty()) {
    agent::Event ev = failDetail(failure, detail, spec.RunToken);
    ev.Usage = usage;
    return pumped{.ev = std::move(ev), .tail = std::move(tail)};
  }
  if (stopping || turnEnded) {
    return pumped{.ev = agent::Event{.Type = "done", .Finished = finished, .Usage = usage},
                  .tail = std::move(tail)};
  }
  if (!waited) {
    if (spec.Engine == "claude" && !spec.Memo.empty()) {
      // The engine may repeat the person's note in its complaints: only their kind is logged.
      log(spec, fmt::format("CLI 끝남: {} (내 메모가 있는 실행이라 표준 오류는 종류만: {})",
                            waited.error().Err.Text(), stderrClass(tail)));
    } else {
      log(spec, "CLI 끝남: " + scrub(tail, spec.RunToken));
    }
  }
  return pumped{.ev = agent::Event{.Type = "error", .Code = "internal"}, .tail = std::move(tail)};
}

}  // namespace pelmora::agent
