#include <algorithm>

#include "internal/base/text.h"
#include "internal/desktop/args.h"
#include "internal/desktop/calllog.h"
#include "internal/desktop/engine.h"
#include "internal/desktop/guards.h"
#include "internal/desktop/input.h"
#include "internal/desktop/lists.h"
#include "internal/desktop/names.h"
#include "internal/desktop/service.h"
#include "internal/desktop/tools.h"

namespace pelmora::desktop {

namespace {

// Tools whose answer says how the input was delivered.
constexpr std::string_view kInputTools[] = {
    "desktop_click", "desktop_double_click", "desktop_triple_click", "desktop_right_click",
    "desktop_press", "desktop_type",         "desktop_clear",        "desktop_paste"};
// Tools whose real input goes to the app in front as keys.
constexpr std::string_view kKeyTools[] = {"desktop_press", "desktop_type", "desktop_clear",
                                          "desktop_paste"};

constexpr size_t kMaxLoggedTool = 64;
constexpr size_t kMaxLoggedCode = 40;
constexpr size_t kMaxLoggedApp = 256;

template <size_t N>
bool oneOf(const std::string_view (&set)[N], std::string_view s) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// An app name fit for the call log: 1 to 256 bytes, no path, address or control character.
bool loggableApp(std::string_view app) {
  if (app.empty() || app.size() > kMaxLoggedApp) return false;
  for (size_t i = 0; i < app.size();) {
    auto [r, n] = base::text::DecodeRune(app, i);
    if (r == '/' || r == '\\' || r == ':' || r < 0x20 || (r >= 0x7f && r <= 0x9f)) return false;
    i += n;
  }
  return true;
}

// `action` of desktop_record read as text; empty when missing or not a text.
std::string actionOf(const request& req) {
  auto it = req.args.find("action");
  if (it == req.args.end()) return {};
  return args::stringOf(it->second).value_or("");
}

Result refuse(std::string code, std::string message = {}) {
  return failure(std::move(code), std::move(message));
}

Result overSize(std::string message) { return refuse("engine_failed", std::move(message)); }

}  // namespace

bool inputTool(std::string_view tool) { return oneOf(kInputTools, tool); }
bool keyTool(std::string_view tool) { return oneOf(kKeyTools, tool); }

struct Service::callState {
  base::TimePoint arrival;
  logEntry entry;
  bool turnHeld = false;
  bool pendingHeld = false;
};

Result Service::Call(const base::Context& ctx, std::string_view tool, std::string_view args) {
  callState st;
  st.arrival = clock().Now();
  st.entry.tool = cutText(tool, kMaxLoggedTool);

  Result res = callSteps(ctx, tool, args, st);

  // The turn first, then the pending place, then the log entry.
  if (st.turnHeld) turn.Give();
  if (st.pendingHeld) release();
  logEntry& e = st.entry;
  e.ok = res.OK && !res.IsError;
  if (!res.OK) {
    e.error = res.Error;
  } else if (res.IsError) {
    e.error = res.code.empty() ? "engine" : "engine:" + cutText(res.code, kMaxLoggedCode);
  }
  e.headed = e.headed || res.Via == "physical";
  if (!c.Dir.empty()) (void)appendLog(c.Dir, std::move(e), clock().WallNow());
  return res;
}

Result Service::callSteps(const base::Context& ctx, std::string_view tool, std::string_view args,
                          callState& st) {
  const toolSpec* row = toolFor(tool);
  if (row == nullptr) return refuse("tool_denied", "this tool is not on the allowed list");
  auto isBlocked = [this](std::string_view app) { return blocked(app); };

  // A running recording can be asked for its status or stopped whatever else holds.
  if (tool == "desktop_record") {
    checkOutcome early = row->check(tool, args, isBlocked);
    std::string action = actionOf(early.req);
    if (early.code.empty() && (action == "status" || action == "stop")) {
      return record(ctx, early.req);
    }
  }

  if (!allowed()) return refuse("not_allowed");

  checkOutcome checked = row->check(tool, args, isBlocked);
  request& req = checked.req;
  st.entry.headed = req.headed;
  if (loggableApp(req.app)) st.entry.app = req.app;
  if (!checked.code.empty()) return refuse(checked.code, checked.message);

  if (!c.Available) return refuse("engine_missing");
  if (GuideOpen()) return refuse("guide_open");
  if (tool == "desktop_record") return record(ctx, req);

  if (allowed()) {
    if (auto no = needGrant(req.grant)) return *no;
  }

  if (!acquire()) return refuse("busy");
  st.pendingHeld = true;

  base::Duration waited = clock().Now() - st.arrival;
  switch (turn.Take(ctx, clock(), c.CallTimeout - waited)) {
    case turnGate::outcome::kTimeout:
      return refuse("timeout", "not run: the previous call has not finished");
    case turnGate::outcome::kDropped:
      return refuse("timeout", "not run: the server connection dropped");
    case turnGate::outcome::kTurn:
      break;
  }
  st.turnHeld = true;
  if (ctx.Done()) return refuse("timeout", "not run: the server connection dropped");

  Result res = run(tool, req, *row);
  if (st.entry.app.empty()) st.entry.app = req.refApp;
  return res;
}

Result Service::run(std::string_view tool, request& req, const toolSpec& row) {
  if (darwin()) {
    if (auto no = permGate(tool)) return *no;
  }

  {
    enginePtr cur;
    {
      std::lock_guard lk(mu);
      cur = eng;
    }
    if (cur && cur->isDead()) cur.reset();
    for (size_t i = 0; i < req.refs.size(); ++i) {
      const std::string* app = nullptr;
      if (cur) {
        auto it = cur->snaps.find(req.refs[i]);
        if (it != cur->snaps.end()) app = &it->second;
      }
      if (app == nullptr) {
        return refuse("unknown_ref",
                      "this ref is not from a snapshot this app made. Start again with "
                      "desktop_snapshot");
      }
      if (blocked(*app)) return refuse("blocked_app", "this app is blocked");
      if (i == 0) req.refApp = *app;
    }
  }

  auto got = engine();
  if (!got) return got.error();
  enginePtr e = *got;

  base::Duration limit = c.CallTimeout;
  if (tool == "desktop_wait" && req.waitMS > 0) {
    limit = std::min<base::Duration>(std::chrono::milliseconds(req.waitMS) + c.WaitSlack,
                                     c.CallTimeout);
  }

  bool promptTarget = false;
  if (row.preflight && !req.app.empty()) {
    auto flag = preflight(e, req.app, limit);
    if (!flag) return flag.error();
    promptTarget = *flag;
  }

  if (!req.windowID.empty()) {
    auto win = e->windows.find(req.windowID);
    if (win == e->windows.end()) {
      auto listed = e->callTool("desktop_list_windows", "{}", limit);
      if (!listed) return engineErr(e, listed.error());
      if (listed->isError) return engineFailure("desktop_list_windows", listed->content, true);
      if (!listed->content.empty() && listed->content.front().type == "text") {
        (void)recordWindows(listed->content.front().text, e->windows);
      }
      win = e->windows.find(req.windowID);
      if (win == e->windows.end()) {
        return refuse("unknown_ref", "unknown window id. Use only ids from desktop_list_windows");
      }
    }
    if (blocked(win->second)) return refuse("blocked_app", "this window belongs to a blocked app");
    if (!promptTarget) promptTarget = promptOwner(win->second);
  }

  if (auto no = e->grantGate(tool, req, promptTarget, row)) return *no;

  if (tool == "desktop_paste") return paste(e, req, limit);

  enginePtr input = e;
  if (req.headed) {
    auto p = physicalEngine(e);
    if (!p) return p.error();
    input = *p;
  }

  if (auto no = pointerGate(e, input, req, limit)) return *no;

  std::optional<held> h;
  heldEnd end{h};
  if (darwin() && req.headed && keyTool(tool)) {
    if (auto no = keyGate(e, input, req, limit, h)) return *no;
  }

  base::Result<toolResult> answer;
  if (!req.headed) {
    answer = e->callTool(tool, req.bodyWithout(), limit);
    if (tool == "desktop_launch" && answer && answer->isError && focusSteal(*answer) &&
        req.flag("activate")) {
      answer = e->callTool(tool, req.bodyWithout({"activate"}), limit);
    }
    if (answer && answer->isError && needsForeground(*answer)) {
      if (inputTool(tool)) return fallback(e, tool, req, limit, promptTarget);
      if (tool == "desktop_focus_window") return focusFallback(e, tool, req, limit, promptTarget);
    }
  } else {
    answer = sendReal(input, tool, req.bodyWithout(), limit);
  }

  if (!answer)
    return req.headed ? physicalErr(e, input, answer.error()) : engineErr(e, answer.error());
  Result res = finish(e, tool, req, answer->content, answer->isError, promptTarget);
  if (req.headed) {
    res.Via = "physical";
  } else if (inputTool(tool)) {
    res.Via = "background";
  }
  return res;
}

orRefusal<bool> Service::preflight(const enginePtr& e, std::string_view app, base::Duration limit) {
  std::string body;
  base::json::Writer w(body);
  w.BeginObject();
  w.Key("app");
  w.String(app);
  w.EndObject();
  auto listed = e->callTool("desktop_list_apps", body, limit);
  if (!listed) return std::unexpected(engineErr(e, listed.error()));
  if (listed->isError) {
    if (listed->errorCode().first == "APP_NOT_FOUND") return false;
    return std::unexpected(engineFailure("desktop_list_apps", listed->content, true));
  }
  auto unreadable = [] {
    return std::unexpected(refuse("engine_failed", "could not check the target app"));
  };
  if (listed->content.empty() || listed->content.front().type != "text") return unreadable();
  auto doc = base::json::Document::Parse(listed->content.front().text);
  if (!doc || !doc->Root().IsObject()) return unreadable();
  std::optional<base::json::Value> data;
  doc->Root().ForEachMember([&](std::string_view name, const base::json::Value& v) {
    if (name == "data") data = v;
  });
  if (!data || !data->IsObject()) return unreadable();
  auto apps = data->Member("apps");
  if (!apps || !apps->IsArray()) return unreadable();
  bool readable = true;
  std::vector<std::pair<std::string, std::string>> names;
  apps->ForEachElement([&](size_t, const base::json::Value& a) {
    if (!a.IsObject()) {
      readable = false;
      return;
    }
    auto text = [&](std::string_view n) -> std::string {
      auto m = a.Member(n);
      if (!m || m->IsNull()) return {};
      if (!m->IsString()) readable = false;
      return std::string(m->StringOrEmpty());
    };
    names.emplace_back(text("name"), text("bundle_id"));
  });
  if (!readable) return unreadable();
  bool target = false;
  for (const auto& [name, bundle] : names) {
    if (blocked(name) || blocked(bundle)) {
      return std::unexpected(refuse("blocked_app", "this app is blocked"));
    }
    target = target || promptOwner(name) || promptOwner(bundle);
  }
  return target;
}

Result Service::finish(const enginePtr& e, std::string_view tool, const request& req,
                       const std::vector<contentItem>& items, bool isError, bool promptTarget) {
  if (isError) return engineFailure(tool, items, isError);
  Result res{.OK = true, .Content = contentOf(items)};
  // The envelope: the JSON object in the first item's text; the readers below pass over a text
  // that is no object.
  if (!items.empty() && items.front().type == "text") {
    const std::string& envelope = items.front().text;
    auto isBlocked = [this](std::string_view app) { return blocked(app); };
    if (tool == "desktop_list_apps") {
      if (auto text = filterApps(envelope, isBlocked)) res.Content.front().Text = std::move(*text);
    } else if (tool == "desktop_list_windows") {
      if (auto f = filterWindows(envelope, e->windows, isBlocked)) {
        if (f->before > 0 && f->kept == 0) return refuse("blocked_app", "this app is blocked");
        res.Content.front().Text = std::move(f->text);
      }
    } else {
      answerData d = dataOf(envelope);
      if (blocked(d.app) || blocked(d.app_name))
        return refuse("blocked_app", "this app is blocked");
      if (!d.snapshot_id.empty()) {
        const std::string* named[] = {&d.app, &d.app_name, &req.app, &req.refApp};
        for (const std::string* n : named) {
          std::string_view t = base::text::TrimSpace(*n);
          if (!t.empty()) {
            e->snaps.insert_or_assign(d.snapshot_id, std::string(t));
            break;
          }
        }
        bool prompt = promptTarget;
        for (const std::string* n : named) prompt = prompt || promptOwner(*n);
        if (prompt) e->recordPrompt(tool, req, d.raw);
      }
    }
  }
  if (size(res) > kMaxResultBytes) {
    return overSize(
        "the result is over 8MB and was not sent. Narrow it with interactive_only, max_depth or "
        "root");
  }
  return res;
}

Result Service::engineFailure(std::string_view tool, const std::vector<contentItem>& items,
                              bool isError) {
  auto [code, message] = toolResult{.content = items, .isError = isError}.errorCode();
  if (code == "PERM_DENIED" && darwin()) {
    if (tool == "desktop_screenshot" && lowerText(message).find("screen") != std::string::npos) {
      setPerms("", "denied");
      return refuse("screen_denied", "Pelmora has to be turned on in macOS Screen Recording");
    }
    auto read = readPerms();
    if (read && read->perm != "granted") startGuide(false);
    setPerms("denied", "");
    return refuse("perm_denied", "Pelmora has to be turned on in macOS Accessibility");
  }
  Result res{.OK = true, .Content = contentOf(items), .IsError = true, .code = code};
  if (size(res) > kMaxResultBytes) return overSize("the result is over 8MB and was not sent");
  return res;
}

Result Service::record(const base::Context& ctx, const request& req) {
  if (!c.Recorder) {
    return Result{.OK = true,
                  .Content = {{.Type = "text",
                               .Text = R"({"error":"unsupported","message":"The app on this )"
                                       R"(computer does not record"})"}},
                  .IsError = true,
                  .code = "unsupported"};
  }
  std::string action = actionOf(req);
  if (darwin() && action == "start") {
    if (auto no = permGate("desktop_record")) {
      if (no->Error == "screen_denied") screenNeeded();
      return *no;
    }
  }
  recordOutcome out = c.Recorder->Record(ctx, req.args);
  if (action == "start" && !out.isError && !allowed()) c.Recorder->Halt();
  if (out.screenOff) {
    setPerms("", "denied");
    screenNeeded();
    return refuse("screen_denied", "Pelmora has to be turned on in macOS Screen Recording");
  }
  Result res{.OK = true, .Content = {{.Type = "text", .Text = out.text}}, .IsError = out.isError};
  if (out.isError) {
    if (auto doc = base::json::Document::Parse(out.text); doc && doc->Root().IsObject()) {
      if (auto err = doc->Root().Member("error")) res.code = std::string(err->StringOrEmpty());
    }
  }
  return res;
}

void Service::screenNeeded() {
  {
    std::lock_guard lk(mu);
    base::TimePoint now = clock().Now();
    if (closed || (lastScreenAsk && now - *lastScreenAsk < c.GuideEvery)) return;
    lastScreenAsk = now;
  }
  changed();
  if (OnScreenNeeded) OnScreenNeeded();
}

}  // namespace pelmora::desktop
