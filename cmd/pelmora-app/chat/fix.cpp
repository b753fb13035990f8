#include <chrono>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/chat/chat_side.h"
#include "cmd/pelmora-app/chat/engine_updates.h"

namespace pelmora::cmd {
namespace {

inline constexpr base::ErrorKind kBadAction{"bad action"};

// The tool endpoint of the service: its API base without trailing slashes, then /mcp.
std::string mcpURL(std::string api) {
  while (!api.empty() && api.back() == '/') api.pop_back();
  return api + "/mcp";
}

}  // namespace

base::Status chatSide::fix(std::string_view action) {
  using namespace std::chrono_literals;
  for (auto e : agent::EngineIDs) {
    if (action == std::string(e) + "_update") {
      // The coordinator's answer shows in the engine events; nobody waits for it here.
      go([this, engine = std::string(e)] { (void)updates->request(engine, kFromButton); });
      return {};
    }
  }
  std::string loginOf;
  bool known = action == "codex_probe";
  for (auto e : agent::EngineIDs) {
    if (action == std::string(e) + "_install") known = true;
    if (action == std::string(e) + "_login") {
      known = true;
      loginOf = e;
    }
  }
  if (!known) return base::Fail(kBadAction);
  if (action == "codex_probe" && updates->updating("codex")) return base::Fail(appchat::kBusy);

  base::Context ctx = a->ctx;
  std::function<void()> end = [] {};
  if (!loginOf.empty()) {
    loginTicket ticket = updates->loginStart(loginOf);
    if (!ticket.ok) return base::Fail(appchat::kBusy);
    ctx = ticket.ctx;
    end = ticket.end;
  }
  go([this, ctx, end, act = std::string(action), loginOf] {
    auto st = check->Fix(ctx, act, mcpURL(a->d->api));
    end();
    if (!st) log("준비 단추 " + act + ": " + st.error().Text());
    if (!loginOf.empty()) measureOne(a->ctx, loginOf);
    engines(true);
  });
  // The page sees at once that something started (a log-in in progress, ...).
  std::lock_guard lk(timersMu);
  timers.push_back(
      clock->After(paceOf(pace.emitLater, 200ms), [this] { go([this] { emitEngines(); }); }));
  return {};
}

}  // namespace pelmora::cmd
