#include <algorithm>
#include <chrono>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/chat/chat_side.h"
#include "cmd/pelmora-app/chat/engine_updates.h"
#include "internal/base/task_group.h"

namespace pelmora::cmd {

using namespace std::chrono_literals;

enginesInfo chatSide::engines(bool force) {
  bool start = false;
  {
    std::lock_guard lk(mu);
    if (full) {
      again = again || force;
    } else if (force || !at || clock->Now() - *at > paceOf(pace.fresh, 60s)) {
      full = true;
      measuring++;
      start = true;
    }
  }
  if (start) go([this] { measureAll(); });
  return info();
}

void chatSide::measureAll() {
  const base::Context& ctx = a->ctx;
  for (;;) {
    {
      base::TaskGroup each;
      for (auto e : agent::EngineIDs) {
        each.Go([this, &ctx, e] { measureEngine(ctx, e); });
      }
      each.Wait();
    }
    const bool ended = ctx.Done();
    bool more;
    {
      std::lock_guard lk(mu);
      if (!ended) at = clock->Now();
      more = !ended && again;
      again = false;
      if (!more) {
        full = false;
        measuring--;
      }
    }
    if (!ended) {
      emitEngines();
      sendEngines();
    }
    if (!more) return;
  }
}

void chatSide::measureEngine(const base::Context& ctx, std::string_view engine) {
  // An odd counter: an update of the engine runs, and what it shows now means nothing.
  const uint64_t swap = updates->swapOf(engine);
  if (swap % 2 == 1 || ctx.Done()) return;
  uint64_t seq;
  {
    std::lock_guard lk(mu);
    seq = ++measureSeq;
  }
  auto [limited, cancel] = base::WithTimeout(ctx, paceOf(pace.measure, 120s));
  agent::Measured got = measure(limited, engine);
  cancel();
  // Cut short, or an update started or ended meanwhile: the rows may be of either version.
  if (ctx.Done() || updates->swapOf(engine) != swap) return;
  std::lock_guard lk(mu);
  auto& held = rowsSeq[std::string(engine)];
  if (held >= seq) return;  // a newer measurement ended first
  held = seq;
  rows[std::string(engine)] = std::move(got.Rows);
  if (got.Info) {
    models[std::string(engine)] = std::move(*got.Info);
  } else {
    models.erase(std::string(engine));
  }
}

void chatSide::measureOne(const base::Context& ctx, std::string_view engine) {
  {
    std::lock_guard lk(mu);
    measuring++;
  }
  measureEngine(ctx, engine);
  {
    std::lock_guard lk(mu);
    measuring--;
  }
  if (ctx.Done()) return;
  emitEngines();
  sendEngines();
}

void chatSide::loginSeen(const std::string& engine) {
  go([this, engine] { measureOne(a->ctx, engine); });
  a->raise();
}

std::vector<agent::Row> chatSide::rowsOf(std::string_view engine) {
  std::lock_guard lk(mu);
  auto it = rows.find(std::string(engine));
  return it == rows.end() ? std::vector<agent::Row>{} : it->second;
}

void chatSide::sendEngines() {
  std::lock_guard sl(sendMu);
  std::vector<std::string> updating = updates->running();
  std::map<std::string, std::string> verdicts;
  std::map<std::string, agent::EngineInfo> lists;
  {
    std::lock_guard lk(mu);
    if (!at) return;  // nothing to say before the first full measure
    for (auto e : agent::EngineIDs) {
      std::string id(e);
      auto it = rows.find(id);
      std::string v = engineVerdict(it == rows.end() ? std::vector<agent::Row>{} : it->second, e);
      // An update may take the executable away for a moment; that is no missing engine.
      if (v == "missing" && std::ranges::find(updating, id) != updating.end()) v = "unknown";
      verdicts[id] = v;
    }
    lists = models;
  }
  (void)a->client->SendEngines(verdicts, engineModels(lists, a->chatModels()));
}

}  // namespace pelmora::cmd
