#include "internal/base/base64.h"
#include "internal/base/latch.h"
#include "internal/desktop/engine.h"
#include "internal/desktop/names.h"
#include "internal/desktop/service.h"

namespace pelmora::desktop {

namespace {

using snapAnswer = std::pair<std::string, std::string>;

snapAnswer code(std::string c) { return {std::string(), std::move(c)}; }

}  // namespace

snapAnswer Service::Snap(const base::Context& ctx) {
  if (!allowed()) return code("not_allowed");
  if (!c.Available) return code("engine_missing");
  if (GuideOpen()) return code("guide_open");

  if (darwin() && screenOf() == "unknown") {
    struct read {
      base::Latch done;
      bool failed = false;  // written before `done` closes
    };
    auto r = std::make_shared<read>();
    if (!tasks_.Go([this, r] {
          r->failed = !checkPerms();
          r->done.Close();
        })) {
      return code("engine_failed");
    }
    if (!r->done.Wait(ctx)) return code("timeout");
    if (r->failed) return code("engine_failed");
  }
  if (darwin() && screenOf() != "granted") return code("screen_denied");

  if (!turn.TryTake()) return code("busy");
  // Whoever ends up owning the turn gives it back: this call, or the engine start it gave up
  // on.
  bool mine = true;
  struct giveBack {
    Service* s;
    bool& mine;
    ~giveBack() {
      if (mine) s->turn.Give();
    }
  } guard{this, mine};

  if (ctx.Done()) return code("timeout");

  struct start {
    std::mutex mu;
    base::Latch done;
    bool abandoned = false;                   // guarded by mu
    std::optional<orRefusal<enginePtr>> got;  // guarded by mu
  };
  auto st = std::make_shared<start>();
  if (!tasks_.Go([this, st] {
        auto got = engine();
        bool give;
        {
          std::lock_guard lk(st->mu);
          st->got = std::move(got);
          give = st->abandoned;
        }
        st->done.Close();
        if (give) turn.Give();
      })) {
    return code("engine_failed");
  }
  if (!st->done.Wait(ctx)) {
    std::lock_guard lk(st->mu);
    if (!st->got) {
      st->abandoned = true;
      mine = false;  // the start gives the turn back when it ends
    }
    return code("timeout");
  }
  enginePtr e;
  {
    std::lock_guard lk(st->mu);
    if (!*st->got) return code(st->got->error().Error);
    e = **st->got;
  }

  struct shot {
    base::Latch done;
    std::optional<base::Result<toolResult>> answer;  // written before `done` closes
  };
  auto sh = std::make_shared<shot>();
  const base::Duration limit = c.CallTimeout;
  if (!tasks_.Go([e, sh, limit] {
        sh->answer = e->callTool("desktop_screenshot", R"({"screen":0})", limit);
        sh->done.Close();
      })) {
    return code("engine_failed");
  }
  if (!sh->done.Wait(ctx)) return code("timeout");
  const base::Result<toolResult>& answer = *sh->answer;
  if (!answer) {
    bool timedOut = answer.error().Is(errEngineTimeout);
    if (timedOut || answer.error().Is(errEngineEnded)) drop(e);
    return code(timedOut ? "timeout" : "engine_failed");
  }
  if (ctx.Done()) return code("timeout");
  if (answer->isError) {
    auto [errCode, message] = answer->errorCode();
    if (errCode == "PERM_DENIED" && darwin() &&
        lowerText(message).find("screen") != std::string::npos) {
      setPerms("", "denied");
      return code("screen_denied");
    }
    return code("engine_failed");
  }
  for (const auto& item : answer->content) {
    if (item.type != "image") continue;
    auto bytes = base::base64::DecodeStd(item.data);
    if (!bytes || bytes->empty()) return code("engine_failed");
    return {std::move(*bytes), std::string()};
  }
  return code("engine_failed");
}

}  // namespace pelmora::desktop
