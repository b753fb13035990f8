#include <algorithm>

#include "internal/desktop/engine.h"
#include "internal/desktop/input.h"
#include "internal/desktop/names.h"
#include "internal/desktop/service.h"
#include "internal/desktop/tools.h"

// Bringing the target app of real input to the front, and giving the front back afterwards.
namespace pelmora::desktop {

namespace {

using namespace std::chrono_literals;
namespace json = base::json;

// How many times bringFront looks for the target in front.
constexpr int kFrontLooks = 4;
constexpr base::Duration kFrontPoll = 150ms;
// Names in the messages of the front looks are cut to this many bytes.
constexpr size_t kMaxNameInMessage = 60;

Result idleUnknown() {
  return failure(
      "engine_failed",
      "could not check whether someone is using the keyboard or mouse, so no keys were sent");
}

std::string appBody(std::string_view app, std::string_view windowID) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("app");
  w.String(app);
  if (!windowID.empty()) {
    w.Key("window_id");
    w.String(windowID);
  }
  w.EndObject();
  return out;
}

struct windowsObject {
  std::optional<std::vector<winInfo>> windows;
  static constexpr auto kJsonFields = std::make_tuple(json::F("windows", &windowsObject::windows));
};

}  // namespace

std::optional<std::vector<winInfo>> windowsIn(const toolResult& answer) {
  auto env = answer.envelope();
  if (!env) return std::nullopt;
  auto it = env->find("data");
  if (it == env->end()) return std::nullopt;
  const std::string& data = it->second.text;
  if (auto list = json::Decode<std::vector<winInfo>>(data)) return std::move(*list);
  auto obj = json::Decode<windowsObject>(data);
  if (!obj || !obj->windows) return std::nullopt;
  return std::move(*obj->windows);
}

base::Result<std::pair<base::TimePoint, bool>> Service::lastInput() {
  if (!c.HumanIdle) return base::Fail("no input idle probe");
  auto idle = c.HumanIdle();
  if (!idle) return std::unexpected(idle.error());
  base::TimePoint last = clock().Now() - std::max(*idle, base::Duration::zero());
  std::lock_guard lk(ownMu);
  return std::pair{last, ownInput(last, ownFrom, ownTo)};
}

std::optional<Result> Service::waitHuman() {
  if (!c.HumanIdle) return std::nullopt;
  const base::TimePoint deadline = clock().Now() + c.HumanWait;
  for (;;) {
    auto last = lastInput();
    if (!last) return idleUnknown();
    base::TimePoint now = clock().Now();
    base::Duration elapsed = now - last->first;
    if (last->second || elapsed >= c.HumanQuiet) return std::nullopt;
    if (now >= deadline) {
      return failure("tool_denied",
                     "someone is typing or clicking on this computer right now, so no keys were "
                     "sent; try again in a moment (waited " +
                         fmtSec(c.HumanWait) + " for a " + fmtSec(c.HumanQuiet) + " pause)");
    }
    base::Duration pause = std::min(deadline - now, std::max(c.HumanPoll, c.HumanQuiet - elapsed));
    clock().Sleep(base::Context::Background(), pause);
  }
}

std::optional<Result> Service::keyGate(const enginePtr& e, const enginePtr& p, const request& req,
                                       base::Duration limit, std::optional<held>& h) {
  const std::string& target = req.app.empty() ? req.refApp : req.app;
  if (target.empty()) return failure("app_required", "real keys need the app they go to");
  if (!c.Front) return failure("tool_denied", "real keys are not available in this build");
  if (auto no = waitHuman()) return no;
  h.emplace();
  h->s = this;
  h->app = target;
  h->since = clock().Now();
  h->focus = p ? p : e;
  h->wait = limit;
  if (c.Activate) {
    // Without the app that was in front, the front is not given back.
    if (auto front = c.Front()) h->prev = std::move(*front);
  }
  return bringFront(e, h->focus, req, target, *h, limit);
}

std::optional<Result> Service::bringFront(const enginePtr& e, const enginePtr& focus,
                                          const request& req, const std::string& app, held& h,
                                          base::Duration limit) {
  const std::string focusBody = appBody(app, req.windowID);
  auto focused = focusCall(e, focus, "desktop_focus_window", focusBody, limit);
  if (!focused) return focused.error();
  if (focused->isError) {
    std::string launch;
    {
      json::Writer w(launch);
      w.BeginObject();
      w.Key("app");
      w.String(app);
      w.Key("activate");
      w.Bool(true);
      w.EndObject();
    }
    auto launched = focusCall(e, focus, "desktop_launch", launch, limit);
    if (!launched) return launched.error();
    if (launched->isError) return engineFailure("desktop_focus_window", focused->content, true);
    if (!req.windowID.empty()) {
      auto again = focusCall(e, focus, "desktop_focus_window", focusBody, limit);
      if (!again) return again.error();
      if (again->isError) return engineFailure("desktop_focus_window", again->content, true);
    }
  }

  auto wins = windowsOf(e, app, limit);
  if (!wins) return wins.error();
  std::set<int64_t> pids;
  for (const winInfo& w : *wins) {
    if (w.pid > 0 && (req.windowID.empty() || w.id == req.windowID)) pids.insert(w.pid);
  }
  if (pids.empty()) {
    return failure("tool_denied",
                   "that app has no window on screen, so no keys were sent; open one first "
                   "(desktop_app launch)");
  }
  h.pids = pids;

  const base::Duration poll = c.FrontPoll > base::Duration::zero() ? c.FrontPoll : kFrontPoll;
  std::string lastName;
  for (int look = 0; look < kFrontLooks; ++look) {
    if (look > 0) clock().Sleep(base::Context::Background(), poll);
    auto front = c.Front();
    if (!front) {
      return failure("engine_failed",
                     "could not check which app is in front, so no keys were sent");
    }
    for (const std::string& owner : front->Owners) {
      if (promptOwner(owner)) {
        return failure("blocked_app",
                       "a macOS permission prompt is on screen, so no keys were sent; try again "
                       "after it is answered");
      }
    }
    if (pids.contains(front->PID)) return h.check();
    lastName = front->Name;
  }
  std::string name = lastName.empty() ? std::string("another app") : lastName;
  return failure("tool_denied", cutText(name, kMaxNameInMessage) + " stayed in front instead of " +
                                    cutText(app, kMaxNameInMessage) +
                                    ", so no keys were sent. Try again");
}

std::optional<Result> held::check() {
  if (s == nullptr || !s->config().HumanIdle) return std::nullopt;
  auto last = s->lastInput();
  if (!last) return idleUnknown();
  if (!last->second && last->first > since) {
    return failure("tool_denied",
                   "someone is typing or clicking on this computer right now, so no keys were "
                   "sent; try again in a moment (a key or click came in while " +
                       cutText(app, kMaxNameInMessage) + " was being brought to the front)");
  }
  return std::nullopt;
}

void held::done() {
  if (ended) return;
  ended = true;
  if (s == nullptr || !prev) return;
  const Config& c = s->config();
  if (!c.Activate) return;
  if (prev->PID <= 0 || (pids && pids->contains(prev->PID)) || promptOwner(prev->Name) ||
      promptOwner(prev->BundleID)) {
    return;
  }
  // Something else that took the front since is left there.
  if (!c.Front || !pids) return;
  auto front = c.Front();
  if (!front || !pids->contains(front->PID)) return;
  (void)c.Activate(*prev);
}

orRefusal<std::vector<winInfo>> Service::windowsOf(const enginePtr& e, std::string_view app,
                                                   base::Duration limit) {
  std::string body = app.empty() ? std::string("{}") : appBody(app, "");
  auto listed = e->callTool("desktop_list_windows", body, limit);
  if (!listed) return std::unexpected(engineErr(e, listed.error()));
  if (listed->isError) {
    return std::unexpected(engineFailure("desktop_list_windows", listed->content, true));
  }
  auto wins = windowsIn(*listed);
  if (!wins)
    return std::unexpected(failure("engine_failed", "could not read the windows of the app"));
  return std::move(*wins);
}

orRefusal<toolResult> Service::focusCall(const enginePtr& e, const enginePtr& input,
                                         std::string_view tool, std::string_view body,
                                         base::Duration limit) {
  auto answer = input->callTool(tool, body, limit);
  if (!answer) {
    return std::unexpected(input == e ? engineErr(e, answer.error())
                                      : physicalErr(e, input, answer.error()));
  }
  return std::move(*answer);
}

}  // namespace pelmora::desktop
