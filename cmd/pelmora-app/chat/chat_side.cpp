#include "cmd/pelmora-app/chat/chat_side.h"

#include <chrono>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/chat/engine_updates.h"
#include "internal/agent/probe.h"
#include "internal/appchat/runner.h"
#include "internal/fsx/fsx.h"

namespace pelmora::cmd {

std::shared_ptr<chatSide> newChatSide(app& a) {
  std::shared_ptr<deps> d = a.d;
  agent::Sys sys;
  sys.GOOS = d->goos;
  sys.Home = d->home;
  sys.Getenv = d->getenv;
  sys.Environ = d->environ;
  agent::Paths paths = agent::NewPaths(d->dir());
  agent::LogFn logFn = [d](const std::string& line) { d->log(line); };

  auto probe = std::make_shared<agent::Prober>();
  probe->Sys = sys;
  probe->Paths = paths;
  probe->Log = logFn;
  auto runner = std::make_shared<agent::Runner>();
  runner->Sys = sys;
  runner->Paths = paths;
  runner->Probe = probe;
  runner->Log = logFn;
  auto check = std::make_shared<agent::Checker>();
  check->Sys = sys;
  check->Paths = paths;
  check->Probe = probe;
  check->Open = d->open;

  auto c = std::make_shared<chatSide>();
  chatSide* self = c.get();  // everything below lives inside the chat side
  c->a = &a;
  c->runner = runner;
  c->check = check;
  c->paths = paths;
  c->clock = a.clock;
  c->measure = [check](const base::Context& ctx, std::string_view engine) {
    return check->MeasureEngine(ctx, engine);
  };
  c->updates = std::make_unique<engineUpdates>(*c, a.ctx);
  check->OnLoggedIn = [self](const std::string& engine) { self->loginSeen(engine); };
  check->Log = logFn;

  appchat::Options o;
  o.Dir = fsx::Join(d->dir(), "chats");
  o.RunsFile = fsx::Join(d->dir(), "chat-runs.json");
  o.Reserve = fsx::Join(d->dir(), "chat-reserve");
  o.Link = a.client;
  o.Runner = appchat::EngineRunner(runner);
  o.Lang = [d] { return d->lang(); };
  o.Log = [d](std::string_view line) { d->log(line); };
  o.Emit = [self](std::string_view name, std::string_view json) { self->emit(name, json); };
  o.Ended = [self](const appchat::End& e) { self->ended(e); };
  o.Hold = [self](std::string_view engine, const base::Latch& stop) {
    return self->updates->hold(engine, stop);
  };
  c->m = appchat::New(std::move(o));
  return c;
}

chatSide::~chatSide() {
  // The coordinator and the chat manager call back into the chat side from their tasks, so
  // both end while everything here still stands: nothing new is started, then the runs end
  // (their ends reach the coordinator), then the coordinator's tasks.
  if (updates) updates->close();
  {
    std::lock_guard lk(timersMu);
    for (auto& t : timers) t.Stop();
  }
  m.reset();
  // The coordinator's last tasks still report through the chat side while its destructor
  // joins them, so the handle keeps naming it until that is over (reset() would clear the
  // handle first).
  if (updates) {
    delete updates.get();
    (void)updates.release();
  }
}

void chatSide::go(std::function<void()> fn) { a->go(std::move(fn)); }

void chatSide::log(std::string_view line) { a->d->log(line); }

bool chatSide::engineBusy(std::string_view engine) { return m && m->EngineBusy(engine); }

bool chatSide::findEngine(std::string_view engine) { return !check->Sys.Find(engine).empty(); }

base::Status chatSide::ensureDirs() { return paths.EnsureDirs(); }

agent::UpdateResult chatSide::updateEngine(const base::Context& ctx, std::string_view engine) {
  return check->Update(ctx, engine);
}

void chatSide::enginesForced() { engines(true); }

base::Status chatSide::sendAppActionResult(std::string_view id, std::string_view answer) {
  return a->client->SendAppActionResult(id, answer);
}

base::Duration chatSide::paceOf(base::Duration set, base::Duration def) const {
  return set > base::Duration::zero() ? set : def;
}

void chatSide::emit(std::string_view name, std::string_view json) {
  std::function<void(const std::string&, const std::string&)> hook;
  {
    std::lock_guard lk(a->mu);
    hook = a->emitWin;
  }
  if (hook) hook(std::string(name), std::string(json));
}

void chatSide::emitEngines() {
  std::lock_guard lk(emitMu);
  {
    // Without a window the state is not even built.
    std::lock_guard alk(a->mu);
    if (!a->emitWin) return;
  }
  emit("engines", jsonText(info()));
}

enginesInfo chatSide::info() {
  enginesInfo out;
  // The coordinator and the checker first: their locks come before ours.
  updatesView v = updates->view();
  out.Updating = std::move(v.updating);
  out.UpdateFailed = std::move(v.updateFailed);
  for (auto e : agent::EngineIDs) {
    std::string id(e);
    out.Engines.push_back(id);
    out.Login[id] = agent::LoginCommand(a->d->goos, e, paths);
    if (check->LoggingIn(e)) out.LoggingIn.push_back(id);
  }
  std::lock_guard lk(mu);
  out.Models = models;
  for (auto e : agent::EngineIDs) {
    if (auto it = rows.find(std::string(e)); it != rows.end()) {
      out.Rows.insert(out.Rows.end(), it->second.begin(), it->second.end());
    }
  }
  out.Checking = measuring > 0;
  out.Checked = at.has_value();
  return out;
}

void chatSide::serverReady() {
  engines(false);
  bool inProgress;
  {
    std::lock_guard lk(mu);
    inProgress = full;
  }
  // Otherwise the report leaves when that measure ends.
  if (!inProgress) sendEngines();
}

}  // namespace pelmora::cmd
