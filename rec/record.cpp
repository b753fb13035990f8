#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "internal/base/latch.h"
#include "rec/cli.h"
#include "rec/commands.h"
#include "rec/frame_counter.h"
#include "rec/output_file.h"
#include "rec/selftest.h"
#include "rec/semaphore.h"
#include "rec/serial_queue.h"
#include "rec/stop_signal.h"
#include "rec/visibility.h"
#include "rec/writer.h"

namespace pelmora::rec {

namespace {

constexpr int64_t kDefaultFps = 60;
constexpr int64_t kMaxFps = 240;
constexpr int64_t kStartLeadMs = 1500;
constexpr int64_t kSecondRaiseAfterMs = 1000;
constexpr double kHoldBeyondSeconds = 5;
constexpr auto kSettle = std::chrono::milliseconds(300);
constexpr auto kFinishWait = std::chrono::seconds(15);

template <class D>
D orDefault(D d, D fallback) {
  return d == D{} ? fallback : d;
}

// A decimal number as a whole text: an optional sign, digits with an optional fraction and
// exponent.
std::optional<double> parseDecimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Json::Object errorKeys(const PlatformError& e) {
  return {{"domain", e.domain}, {"code", e.code}, {"detail", e.description}};
}

Json::Object hiddenKeys(const Visibility& v, Json::Object window) {
  return {{"covered_pct", v.covered},
          {"on_screen", v.onScreen},
          {"raised", v.raised},
          {"window", std::move(window)}};
}

}  // namespace

std::expected<RecordOptions, std::string> readRecordOptions(const std::vector<std::string>& args) {
  const std::string usage(kUsage);
  RecordOptions o;
  auto title = flag(args, "--title");
  if (!title || title->empty()) return std::unexpected(usage);
  o.title = *title;
  auto seconds = parseDecimal(flag(args, "--seconds").value_or(""));
  if (!seconds || !std::isfinite(*seconds) || !(*seconds > 0)) return std::unexpected(usage);
  o.seconds = *seconds;
  auto out = flag(args, "--out");
  if (!out) return std::unexpected(usage);
  o.out = *out;
  o.fps = kDefaultFps;
  if (auto fps = parseInteger(flag(args, "--fps").value_or(""))) {
    if (*fps < 1 || *fps > kMaxFps) return std::unexpected(usage);
    o.fps = *fps;
  }
  o.raise = std::find(args.begin(), args.end(), "--raise") != args.end();
  if (auto startAt = flag(args, "--start-at")) {
    auto v = parseInteger(*startAt);
    int64_t lead = 0;
    // The lead time is taken off it later; a value it cannot be taken off is refused now.
    if (!v || __builtin_sub_overflow(*v, kStartLeadMs, &lead)) {
      return std::unexpected(std::string("bad --start-at"));
    }
    o.startAt = *v;
  }
  return o;
}

int listWindows(CommandEnv& env) {
  if (!env.screenGranted()) {
    env.die(4, "screen_recording_off", env.preflight());
    return 4;
  }
  auto content = env.layer.shareableContent();
  if (!content) {
    env.die(1, "capture_error", errorKeys(content.error()));
    return 1;
  }
  Json::List windows;
  for (const auto& w : browserWindows(*content)) windows.push_back(describe(env.layer, w));
  env.emit({{"event", "windows"}, {"windows", std::move(windows)}});
  env.exit(0);
  return 0;
}

int record(const std::vector<std::string>& args, CommandEnv& env) {
  auto fail = [&env](int code, std::string_view error, Json::Object extra = {}) {
    env.die(code, error, std::move(extra));
    return code;
  };
  const base::Duration settle = orDefault<base::Duration>(env.settle, kSettle);

  auto options = readRecordOptions(args);
  if (!options) return fail(64, options.error());
  const RecordOptions& o = *options;

  if (!env.screenGranted()) return fail(4, "screen_recording_off", env.preflight());

  // The movie's folder is made and an old file at the path cleared; both may fail, and the
  // writer then reports the path.
  const std::string path = absolutePath(o.out);
  {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  }
  removeOutputFile(path);

  std::shared_ptr<StopSignal> stop = StopSignal::Make(env.loop);

  auto content = env.layer.shareableContent();
  if (!content) return fail(1, "capture_error", errorKeys(content.error()));

  std::vector<ShareableWindow> candidates;
  for (auto& w : browserWindows(*content)) {
    if (w.title.value_or("").find(o.title) != std::string::npos) candidates.push_back(w);
  }
  if (candidates.size() != 1) {
    Json::List described;
    for (const auto& w : candidates) described.push_back(describe(env.layer, w));
    return fail(
        2, candidates.empty() ? "window_not_found" : "window_not_unique",
        {{"count", static_cast<int64_t>(candidates.size())}, {"windows", std::move(described)}});
  }
  const ShareableWindow window = candidates.front();

  Visibility vis = ensureVisible(env.layer, window, o.title, o.raise, *stop, settle);
  if (vis.hidden()) {
    return fail(5, "window_hidden", hiddenKeys(vis, describe(env.layer, window)));
  }

  double scale = screenScale(env.layer, window.frame);
  if (!(scale > 0)) scale = 1.0;
  const Size size = fitH264(truncatePoint(window.frame.width * scale),
                            truncatePoint(window.frame.height * scale));
  StreamConfiguration config;
  config.width = size.w;
  config.height = size.h;
  config.minimumFrameInterval = MediaTime(1, static_cast<int32_t>(o.fps));

  const int64_t recordFrom = std::max(env.nowMs(), o.startAt - kStartLeadMs);
  env.emit({{"event", "window"},
            {"width", size.w},
            {"height", size.h},
            {"scale", scale},
            {"window", describe(env.layer, window)},
            {"covered_pct", vis.covered},
            {"on_screen", true},
            {"raised", vis.raised},
            {"record_from", recordFrom}});

  const int64_t plannedWait = recordFrom - env.nowMs();
  if (plannedWait > 0) {
    stop->sleep(static_cast<double>(plannedWait) / 1000.0);
    if (stop->signaled()) return fail(1, "stopped_before_start");
    if (o.raise && plannedWait > kSecondRaiseAfterMs) {
      vis = ensureVisible(env.layer, window, o.title, true, *stop, settle);
      if (stop->signaled()) return fail(1, "stopped_before_start");
      if (vis.hidden()) {
        return fail(5, "window_hidden", hiddenKeys(vis, describe(env.layer, window)));
      }
    }
  }

  auto delegate = std::make_shared<RecDelegate>(env.emit);
  auto stream = env.layer.makeStream(window, config, delegate);
  if (!stream) return fail(1, "capture_error", errorKeys(stream.error()));
  auto counter = std::make_shared<FrameCounter>();
  auto frames = std::make_shared<SerialQueue>("pelmora-rec.frames");
  auto writer = Writer::Make(path, size.w, size.h, o.fps);
  if (!writer) return fail(1, "capture_error", errorKeys(writer.error()));
  counter->writer = std::shared_ptr<Writer>(std::move(*writer));
  if (auto err = (*stream)->addStreamOutput(counter, frames)) {
    return fail(1, "capture_error", errorKeys(*err));
  }
  if (auto err = (*stream)->startCapture()) return fail(1, "capture_error", errorKeys(*err));

  env.emit({{"event", "rec_started"}, {"t", env.nowMs()}});

  stop->wait(o.seconds, env.emit);

  const MediaTime stopAt = hostTimeNow();
  if (auto err = (*stream)->stopCapture()) return fail(1, "capture_error", errorKeys(*err));

  // Shared with the writer's completion, which may come after a wait that gave up.
  struct Finish {
    Semaphore sem;
    std::mutex mu;
    std::optional<PlatformError> error;
  };
  auto finish = std::make_shared<Finish>();
  if (counter->writer) {
    const double maxHold = o.seconds + kHoldBeyondSeconds;
    frames->post([counter, finish, stopAt, maxHold] {
      counter->writer->finish(stopAt, maxHold, [finish](std::optional<PlatformError> err) {
        {
          std::lock_guard lk(finish->mu);
          finish->error = std::move(err);
        }
        finish->sem.signal();
      });
    });
  } else {
    finish->sem.signal();
  }
  const double finishWait =
      std::chrono::duration<double>(orDefault<base::Duration>(env.finish_wait, kFinishWait))
          .count();
  const bool finished = waitSem(finish->sem, finishWait);

  Json::Object stats;
  frames->sync([&] { stats = counter->stats(); });
  stats.insert_or_assign("event", "stats");
  env.emit(stats);

  if (!finished) return fail(3, "finish_timeout");
  std::optional<PlatformError> error;
  {
    std::lock_guard lk(finish->mu);
    error = finish->error;
  }
  if (error) return fail(1, "record_failed", {{"detail", error->description}});
  // Another recording to the same path, or anybody else, may have put its own file there; this
  // one's movie is then gone, and the other file is not this recording's to report.
  const FileID own = counter->writer->file();
  if (!namesFile(path, own.dev, own.ino)) {
    return fail(1, "record_failed",
                {{"detail", "the movie at " + path + " was removed or replaced while recording"}});
  }
  env.emit({{"event", "saved"},
            {"path", path},
            {"bytes", counter->writer->fileBytes()},
            {"t", env.nowMs()}});
  env.exit(0);
  return 0;
}

}  // namespace pelmora::rec
