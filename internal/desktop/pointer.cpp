#include "internal/desktop/engine.h"
#include "internal/desktop/input.h"
#include "internal/desktop/names.h"
#include "internal/desktop/service.h"
#include "internal/desktop/tools.h"

// The pointer gate: a pointer action at screen coordinates goes only to a point inside the
// named window, and only while no other window is on top there.
namespace pelmora::desktop {

namespace {

constexpr size_t kMaxOwnerInMessage = 60;

bool inside(const point& p, const winBounds& b) {
  return p.x >= b.x && p.x < b.x + b.width && p.y >= b.y && p.y < b.y + b.height;
}

}  // namespace

std::optional<Result> Service::pointerGate(const enginePtr& e, const enginePtr& input,
                                           const request& req, base::Duration limit) {
  if (req.points.empty()) return std::nullopt;
  if (!c.PointAt) {
    return failure("tool_denied", "screen coordinates are not available in this build");
  }
  auto wins = windowsOf(e, req.app, limit);
  if (!wins) return wins.error();
  const winInfo* win = nullptr;
  for (const winInfo& w : *wins) {
    if (w.id == req.windowID) {
      win = &w;
      break;
    }
  }
  if (win == nullptr) {
    return failure("unknown_ref",
                   "window_id is not a window of this app. Use only ids from desktop_list_windows");
  }
  if (blocked(win->app_name) || promptOwner(win->app_name)) {
    return failure("blocked_app", "this window belongs to a blocked app");
  }
  if ((win->visible && !*win->visible) || !win->bounds || win->pid < 1) {
    return failure("tool_denied",
                   "that window is not on screen; bring it up with desktop_app launch (activate) "
                   "or desktop_focus_window, then list the windows again");
  }
  const winBounds& b = *win->bounds;
  for (const point& p : req.points) {
    if (inside(p, b)) continue;
    return failure("tool_denied", "the point " + fmtPoint(p.x, p.y) +
                                      " is outside that window (x " + fmtNum(b.x) + "~" +
                                      fmtNum(b.x + b.width) + ", y " + fmtNum(b.y) + "~" +
                                      fmtNum(b.y + b.height) + ", screen points)");
  }

  std::string body;
  {
    base::json::Writer w(body);
    w.BeginObject();
    w.Key("app");
    w.String(req.app);
    w.Key("window_id");
    w.String(req.windowID);
    w.EndObject();
  }
  auto focused = focusCall(e, input, "desktop_focus_window", body, limit);
  if (!focused) return focused.error();
  if (focused->isError) return engineFailure("desktop_focus_window", focused->content, true);

  for (const point& p : req.points) {
    std::string at = fmtPoint(p.x, p.y);
    auto owner = c.PointAt(p.x, p.y);
    if (!owner) return failure("engine_failed", "could not check what is on screen at " + at);
    if (blocked(owner->Owner) || promptOwner(owner->Owner)) {
      return failure("blocked_app", "a blocked app's window is on top at " + at);
    }
    if (owner->PID != win->pid) {
      std::string who = owner->Owner.empty()
                            ? std::string("another window")
                            : "a window of " + cutText(owner->Owner, kMaxOwnerInMessage);
      return failure("tool_denied",
                     who + " is on top at " + at + "; act on a ref from desktop_snapshot instead");
    }
  }
  return std::nullopt;
}

}  // namespace pelmora::desktop
