#include "cmd/pelmora-app/chat/engine_updates.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/base/text.h"

namespace pelmora::cmd {

namespace {

constexpr base::Duration kQueueMax = std::chrono::seconds(600);
constexpr base::Duration kHoldMax = std::chrono::seconds(300);
constexpr base::Duration kKillMax = std::chrono::seconds(10);
constexpr base::Duration kWindow = std::chrono::seconds(3600);
constexpr base::Duration kFailKeep = std::chrono::seconds(3600);
constexpr base::Duration kStopWait = std::chrono::seconds(5);
// Updates of one engine accepted within `window` before the next is refused.
constexpr size_t kRateLimit = 3;

std::string manualCommand(std::string_view engine) { return std::string(engine) + " update"; }

appActionReply refusal(std::string_view error) {
  return appActionReply{.ok = false, .error = std::string(error)};
}

std::string logLine(std::string_view engine, std::string_view rest) {
  return fmt::format("엔진 업데이트 {}: {}", engine, rest);
}

const agent::Row* installRow(const std::vector<agent::Row>& rows, std::string_view engine) {
  const std::string id = std::string(engine) + "_install";
  for (const auto& r : rows) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

// Waits until `stop` closes, `gone` ends or `d` passes on the clock; true unless the time ran
// out first.
bool waitReleased(base::Clock& clock, const base::Latch& stop, const base::Context& gone,
                  base::Duration d) {
  if (stop.Closed() || gone.Done()) return true;
  auto [w, wake] = base::WithCancel(base::Context::Background());
  auto onGone = gone.AfterFunc([wake] { wake(); });
  base::Timer limit = clock.After(d, [wake] { wake(); });
  stop.Wait(w);
  onGone.Stop();
  limit.Stop();
  return stop.Closed() || gone.Done();
}

}  // namespace

std::string appActionJSON(const appActionReply& reply) { return base::json::Encode(reply); }

// Lets timer callbacks, which may still run after the coordinator is gone, reach it only
// while it lives.
struct engineUpdates::guard {
  std::mutex m;
  engineUpdates* self = nullptr;  // guarded by m

  // Starts fn on a task of the coordinator, unless it is gone.
  static void post(const std::shared_ptr<guard>& g, std::function<void(engineUpdates&)> fn) {
    std::lock_guard lk(g->m);
    if (!g->self) return;
    engineUpdates* self = g->self;
    self->tasks.Go([self, fn = std::move(fn)] { fn(*self); });
  }
};

engineUpdates::engineUpdates(updateHost& host, const base::Context& app, updateSettings settings)
    : c(host),
      appCtx(app),
      now(settings.clock ? *settings.clock : base::RealClock()),
      queueMax(base::OrDefault(settings.queueMax, kQueueMax)),
      holdMax(base::OrDefault(settings.holdMax, kHoldMax)),
      killMax(base::OrDefault(settings.killMax, kKillMax)),
      window(base::OrDefault(settings.window, kWindow)),
      failKeep(base::OrDefault(settings.failKeep, kFailKeep)),
      stopWait(base::OrDefault(settings.stopWait, kStopWait)),
      alive(std::make_shared<guard>()) {
  std::tie(ctx, cancel) = base::WithCancel(appCtx);
  alive->self = this;
}

engineUpdates::~engineUpdates() {
  {
    std::lock_guard lk(alive->m);
    alive->self = nullptr;
  }
  cancel();
  tasks.Wait();
}

// --- requests --------------------------------------------------------------------------------

appActionReply engineUpdates::request(std::string_view engineView, std::string_view source) {
  if (!agent::isEngine(engineView)) return refusal("unsupported");
  const std::string engine(engineView);
  accepted_t a = accept(engine, source);
  if (a.u) {
    c.emitEngines();
    if (a.queued) {
      c.log(logLine(engine, fmt::format("도는 실행 · 로그인이 끝나기를 기다림 ({})", source)));
      return a.reply;
    }
    a.u->done.Wait();
    return a.u->reply;
  }
  c.log(logLine(engine, fmt::format("{} ({})", a.reply.error, source)));
  if (source == kFromButton) {
    if (a.reply.error == "no_cli") {
      c.enginesForced();
    } else if (a.reply.error == "rate_limited") {
      c.emitEngines();
    }
  }
  return a.reply;
}

engineUpdates::accepted_t engineUpdates::accept(const std::string& engine,
                                                std::string_view source) {
  std::lock_guard lk(mu);
  if (stopped) return {.reply = refusal("failed")};
  auto& loginList = logins[engine];
  if (on.contains(engine) || (source != kFromButton && !loginList.empty())) {
    return {.reply = refusal("busy")};
  }
  const base::TimePoint t = now.Now();
  auto& times = accepted[engine];
  std::erase_if(times, [&](base::TimePoint at) { return t - at >= window; });
  if (times.size() >= kRateLimit) {
    if (source == kFromButton && !failOf(engine)) {
      setFail(engine, "rate_limited", versionOf(engine));
    }
    return {.reply = refusal("rate_limited")};
  }
  if (!c.findEngine(engine)) return {.reply = refusal("no_cli")};

  times.push_back(t);
  failed.erase(engine);
  auto u = std::make_shared<engineUpdate>();
  u->engine = engine;
  u->version = versionOf(engine);
  std::tie(u->gone, u->closeGone) = base::WithCancel(base::Context::Background());
  on[engine] = u;

  // A login in the way is cancelled; it stays registered until its own end function runs.
  for (const auto& l : loginList) l->cancel();

  const bool runBusy = c.engineBusy(engine);
  if (loginList.empty() && !runBusy) {
    startLocked(u);
    return {.u = u};
  }
  armQueueLocked(u, runBusy ? queueMax : killMax);
  return {.u = u, .queued = true, .reply = appActionReply{.ok = true, .state = "queued"}};
}

void engineUpdates::armQueueLocked(const std::shared_ptr<engineUpdate>& u, base::Duration d) {
  u->timer.Stop();
  const uint64_t gen = ++gens;
  u->gen = gen;
  std::weak_ptr<engineUpdate> weak = u;
  u->timer = now.After(d, [g = alive, weak, gen] {
    auto held = weak.lock();
    if (!held) return;
    guard::post(g, [held, gen](engineUpdates& self) { self.queueOver(held, gen); });
  });
}

void engineUpdates::startLocked(const std::shared_ptr<engineUpdate>& u) {
  u->timer.Stop();
  auto [uctx, kill] = base::WithCancel(ctx);
  u->kill = kill;
  u->running = true;
  ++swaps[u->engine];
  const bool started = tasks.Go([this, u, uctx, kill] { run(u, uctx, kill); });
  if (!started) {
    // No task for the command: the update ends at once as failed, as if its command had.
    ++swaps[u->engine];
    on.erase(u->engine);
    u->closeGone();
    u->reply = refusal("failed");
    u->done.Close();
  }
}

void engineUpdates::startWaiting(const std::string& engine) {
  auto it = on.find(engine);
  if (it == on.end() || it->second->running) return;
  auto l = logins.find(engine);
  if (l != logins.end() && !l->second.empty()) return;
  if (c.engineBusy(engine)) return;
  startLocked(it->second);
}

void engineUpdates::runEnded(std::string_view engine) {
  std::lock_guard lk(mu);
  startWaiting(std::string(engine));
}

void engineUpdates::queueOver(const std::shared_ptr<engineUpdate>& u, uint64_t gen) {
  const std::string& engine = u->engine;
  {
    std::unique_lock lk(mu);
    auto it = on.find(engine);
    if (it == on.end() || it->second != u || u->running || u->gen != gen) return;
    auto l = logins.find(engine);
    const bool loginsLeft = l != logins.end() && !l->second.empty();
    if (!loginsLeft && !c.engineBusy(engine)) {
      startLocked(u);
      return;
    }
    on.erase(it);
    std::string v = versionOf(engine);
    if (v.empty()) v = u->version;
    setFail(engine, "timeout", std::move(v));
  }
  c.log(logLine(engine, "실행 · 로그인이 끝나지 않아 취소"));
  c.emitEngines();
}

// --- running ---------------------------------------------------------------------------------

void engineUpdates::run(const std::shared_ptr<engineUpdate>& u, const base::Context& uctx,
                        base::CancelFunc release) {
  const std::string& engine = u->engine;
  const base::TimePoint start = now.Now();
  std::string report;
  base::Status err = c.ensureDirs();
  if (err) {
    if (uctx.Done()) {
      err = base::Fail(*uctx.Err());
    } else {
      agent::UpdateResult res = c.updateEngine(uctx, engine);
      report = std::move(res.Report);
      err = std::move(res.Err);
      // A command killed because the update was cancelled reads as that cancellation.
      if (!err && uctx.Done() && !base::Is(err.error(), agent::ErrNoCLI) &&
          !base::Is(err.error(), agent::ErrUpdateTimeout)) {
        err = base::Fail(*uctx.Err());
      }
    }
  }
  bool late = false;
  {
    std::lock_guard lk(mu);
    ++swaps[engine];
    late = u->late;
  }
  u->closeGone();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.Now() - start).count();

  if (!err && ctx.Done()) {
    c.log(logLine(engine, "앱이 끝나 멈춤"));
    finish(u, refusal("failed"));
    release();
    return;
  }

  c.measureEngine(ctx, engine);
  if (err && !ctx.Done()) {
    auto rows = c.rowsOf(engine);
    const agent::Row* row = installRow(rows, engine);
    if (!row || (row->OK != true && row->Version.empty())) {
      c.log(logLine(engine, "새 버전을 못 읽어 한 번 더 잼"));
      c.measureEngine(ctx, engine);
    }
  }

  if (err && ctx.Done()) {
    c.log(logLine(engine, fmt::format("명령은 끝났고 앱이 끝나 확인하지 못함 ({}초)", secs)));
    finish(u, appActionReply{.ok = true, .state = "running"});
  } else {
    appActionReply reply = updateReply(engine, err, late);
    std::string what = reply.ok
                           ? std::string(base::text::TrimSpace(reply.state + " " + reply.version))
                           : reply.error;
    c.log(logLine(engine, fmt::format("{} ({}초)", what, secs)));
    if (!report.empty()) c.log(logLine(engine, "출력 끝: " + report));
    finish(u, std::move(reply));
  }
  release();
}

appActionReply engineUpdates::updateReply(const std::string& engine, const base::Status& err,
                                          bool late) {
  const std::string command = manualCommand(engine);
  if (!err && base::Is(err.error(), agent::ErrNoCLI)) return refusal("no_cli");
  if (!err && (base::Is(err.error(), agent::ErrUpdateTimeout) ||
               (late && base::Is(err.error(), base::kCanceled)))) {
    return appActionReply{.error = "timeout", .command = command};
  }
  if (err) {
    auto rows = c.rowsOf(engine);
    const agent::Row* row = installRow(rows, engine);
    if (row && row->OK == true) {
      return appActionReply{.ok = true, .state = "done", .version = row->Version};
    }
  }
  return appActionReply{.error = "failed", .command = command};
}

void engineUpdates::finish(const std::shared_ptr<engineUpdate>& u, appActionReply reply) {
  {
    std::lock_guard lk(mu);
    auto it = on.find(u->engine);
    if (it != on.end() && it->second == u) on.erase(it);
    if (!reply.command.empty()) {
      std::string v = versionOf(u->engine);
      if (v.empty()) v = u->version;
      setFail(u->engine, reply.error, std::move(v));
    }
  }
  u->reply = std::move(reply);
  u->done.Close();
  c.emitEngines();
  if (!ctx.Done()) c.sendEngines();
}

// --- runs and logins -------------------------------------------------------------------------

std::string engineUpdates::hold(std::string_view engineView, const base::Latch& stop) {
  const std::string engine(engineView);
  std::shared_ptr<engineUpdate> u;
  bool late = false;
  {
    std::lock_guard lk(mu);
    auto it = on.find(engine);
    if (it == on.end() || !it->second->running) return "";
    u = it->second;
    late = u->late;
  }
  if (!late) {
    if (waitReleased(now, stop, u->gone, holdMax)) return "";
    base::CancelFunc kill;
    {
      std::lock_guard lk(mu);
      u->late = true;
      kill = u->kill;
    }
    kill();
  }
  if (waitReleased(now, stop, u->gone, killMax)) return "";
  c.log(logLine(engine, "껐지만 없어지지 않아 새 실행을 끝냄"));
  return "internal";
}

loginTicket engineUpdates::loginStart(std::string_view engineView) {
  const std::string engine(engineView);
  std::lock_guard lk(mu);
  if (on.contains(engine)) return {};
  auto [lctx, lcancel] = base::WithCancel(appCtx);
  auto login = std::make_shared<engineLogin>(engineLogin{.cancel = lcancel});
  logins[engine].push_back(login);
  auto ended = std::make_shared<std::once_flag>();
  auto end = [this, engine, login, ended] {
    std::call_once(*ended, [&] {
      login->cancel();
      std::lock_guard lk(mu);
      auto& list = logins[engine];
      std::erase(list, login);
      auto it = on.find(engine);
      if (it != on.end() && !it->second->running && list.empty()) {
        armQueueLocked(it->second, queueMax);
      }
      startWaiting(engine);
    });
  };
  return {.ok = true, .ctx = lctx, .end = end};
}

// --- failures and views ----------------------------------------------------------------------

void engineUpdates::setFail(const std::string& engine, std::string why, std::string version) {
  failed[engine] =
      updateFail{.why = std::move(why), .version = std::move(version), .at = now.Now()};
  // When the failure expires the window is told, so it stops showing the manual command.
  base::Timer expiry = now.After(failKeep, [g = alive] {
    guard::post(g, [](engineUpdates& self) {
      if (!self.ctx.Done()) self.c.emitEngines();
    });
  });
  expiry.Release();
}

std::optional<updateFail> engineUpdates::failOf(const std::string& engine) {
  auto it = failed.find(engine);
  if (it == failed.end()) return std::nullopt;
  const std::string current = versionOf(engine);
  const updateFail& f = it->second;
  if (now.Now() - f.at >= failKeep ||
      (!current.empty() && !f.version.empty() && current != f.version)) {
    failed.erase(it);
    return std::nullopt;
  }
  return f;
}

std::string engineUpdates::versionOf(std::string_view engine) {
  auto rows = c.rowsOf(engine);
  const agent::Row* row = installRow(rows, engine);
  return row ? row->Version : std::string();
}

updatesView engineUpdates::view() {
  std::lock_guard lk(mu);
  updatesView v;
  for (std::string_view id : agent::EngineIDs) {
    const std::string engine(id);
    if (on.contains(engine)) v.updating.push_back(engine);
    if (failOf(engine)) v.updateFailed[engine] = manualCommand(engine);
  }
  return v;
}

std::vector<std::string> engineUpdates::running() {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  for (const auto& [engine, u] : on) {
    if (u->running) out.push_back(engine);
  }
  return out;
}

bool engineUpdates::active() {
  std::lock_guard lk(mu);
  return !on.empty();
}

bool engineUpdates::updating(std::string_view engine) {
  std::lock_guard lk(mu);
  return on.contains(engine);
}

uint64_t engineUpdates::swapOf(std::string_view engine) {
  std::lock_guard lk(mu);
  auto it = swaps.find(engine);
  return it == swaps.end() ? 0 : it->second;
}

appActionReply engineUpdates::status(std::string_view engineView) {
  if (!agent::isEngine(engineView)) return refusal("unsupported");
  const std::string engine(engineView);
  c.measureOne(ctx, engine);
  std::lock_guard lk(mu);
  if (stopped) return refusal("failed");
  appActionReply r{.ok = true, .state = "done"};
  r.rows = c.rowsOf(engine);
  const agent::Row* row = installRow(r.rows, engine);
  if (row) r.version = row->Version;
  auto l = logins.find(engine);
  r.signingIn = l != logins.end() && !l->second.empty();
  auto it = on.find(engine);
  if (it != on.end()) r.state = it->second->running ? "running" : "queued";
  if (auto f = failOf(engine); f && f->why != "rate_limited") r.updateError = f->why;
  return r;
}

// --- closing ---------------------------------------------------------------------------------

std::vector<std::shared_ptr<engineUpdate>> engineUpdates::close() {
  std::lock_guard lk(mu);
  stopped = true;
  std::vector<std::shared_ptr<engineUpdate>> out;
  for (auto it = on.begin(); it != on.end();) {
    if (it->second->running) {
      out.push_back(it->second);
      ++it;
    } else {
      it->second->timer.Stop();
      it = on.erase(it);
    }
  }
  return out;
}

void engineUpdates::stop() {
  auto runningUpdates = close();
  cancel();
  auto [w, wake] = base::WithCancel(base::Context::Background());
  base::Timer limit = now.After(stopWait, [wake] { wake(); });
  for (const auto& u : runningUpdates) {
    if (!u->done.Wait(w)) break;
  }
  limit.Stop();
}

// --- the service's app actions ---------------------------------------------------------------

void engineUpdates::appAction(const link::ServerMsg& msg) {
  if (msg.ID.empty()) return;
  appActionReply reply;
  if (msg.Action == "status") {
    reply = status(msg.Engine);
  } else if (msg.Action == "update") {
    reply = request(msg.Engine, kFromServer);
  } else {
    reply = refusal("unsupported");
  }
  auto sent = c.sendAppActionResult(msg.ID, appActionJSON(reply));
  if (!sent) c.log("앱 동작 답을 보내지 못함: " + sent.error().Text());
}

}  // namespace pelmora::cmd
