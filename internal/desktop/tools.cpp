#include "internal/desktop/tools.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/desktop/args.h"
#include "internal/desktop/names.h"

namespace pelmora::desktop {

namespace {

namespace json = base::json;

// Refused for every tool before the row is consulted.
constexpr std::string_view kForbidden[] = {
    "force",     "args",        "env",    "cwd",          "cdp",
    "no_attach", "output_path", "screen", "notification", "force_electron_a11y"};
// The values `surface` may take.
constexpr std::string_view kSurfaces[] = {"window", "focused", "menu",  "menubar",
                                          "sheet",  "popover", "alert", "toolbar"};
// Read in this order; each a number of 0 or more, capped at kMaxWaitMS.
constexpr std::string_view kNumeric[] = {"timeout", "timeout_ms", "ms", "duration", "drop_delay"};
// Any of them makes desktop_wait need its target app.
constexpr std::string_view kWaitTargets[] = {"text", "window",      "event",
                                             "menu", "menu_closed", "count"};
constexpr double kMaxWaitMS = 45000;
// The longest app name or bundle id accepted.
constexpr size_t kMaxApp = 256;

bool oneOf(std::span<const std::string_view> set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// A name of an app or bundle id only: no path, address or control character.
bool plainAppName(std::string_view app) {
  if (app.size() > kMaxApp) return false;
  for (size_t i = 0; i < app.size();) {
    auto [r, n] = base::text::DecodeRune(app, i);
    if (r == '/' || r == '\\' || r == ':' || r < 0x20 || (r >= 0x7f && r <= 0x9f)) return false;
    i += n;
  }
  return true;
}

std::map<std::string, toolSpec, std::less<>> buildTable() {
  const std::vector<std::string> ref = {"ref_id"};
  const std::vector<std::string> local = {"app", "window_id"};
  return {
      {"desktop_list_apps", {.args = {"app", "timeout_ms"}}},
      {"desktop_list_windows", {.args = {"app", "timeout_ms"}, .needApp = true}},
      {"desktop_snapshot",
       {.args = {"app", "compact", "include_bounds", "interactive_only", "max_depth", "root",
                 "skeleton", "surface", "timeout_ms", "window_id"},
        .needApp = true,
        .refArgs = {"root"}}},
      {"desktop_find",
       {.args = {"app", "count", "description", "exact", "first", "last", "limit", "name",
                 "native_id", "nth", "role", "root", "states", "surface", "text", "timeout_ms",
                 "value", "window_id"},
        .needApp = true,
        .refArgs = {"root"},
        .preflight = true}},
      {"desktop_get", {.args = {"ref_id", "property"}, .refArgs = ref}},
      {"desktop_is", {.args = {"ref_id", "property"}, .refArgs = ref}},
      {"desktop_click",
       {.args = {"ref_id", "timeout_ms", "headed"}, .refArgs = ref, .headedOK = true}},
      {"desktop_double_click",
       {.args = {"ref_id", "timeout_ms", "headed"}, .refArgs = ref, .headedOK = true}},
      {"desktop_type",
       {.args = {"ref_id", "timeout_ms", "headed", "text", "interval_ms"},
        .refArgs = ref,
        .headedOK = true}},
      {"desktop_set_value", {.args = {"ref_id", "timeout_ms", "value"}, .refArgs = ref}},
      {"desktop_clear",
       {.args = {"ref_id", "timeout_ms", "headed"}, .refArgs = ref, .headedOK = true}},
      {"desktop_focus",
       {.args = {"ref_id", "timeout_ms", "headed"}, .refArgs = ref, .headedOK = true}},
      {"desktop_select", {.args = {"ref_id", "timeout_ms", "value"}, .refArgs = ref}},
      {"desktop_toggle", {.args = {"ref_id", "timeout_ms"}, .refArgs = ref}},
      {"desktop_check", {.args = {"ref_id", "timeout_ms"}, .refArgs = ref}},
      {"desktop_uncheck", {.args = {"ref_id", "timeout_ms"}, .refArgs = ref}},
      {"desktop_expand", {.args = {"ref_id", "timeout_ms"}, .refArgs = ref}},
      {"desktop_collapse", {.args = {"ref_id", "timeout_ms"}, .refArgs = ref}},
      {"desktop_scroll",
       {.args = {"ref_id", "timeout_ms", "headed", "direction", "amount"},
        .refArgs = ref,
        .headedOK = true}},
      {"desktop_scroll_to", {.args = {"ref_id", "timeout_ms"}, .refArgs = ref}},
      {"desktop_press",
       {.args = {"app", "combo", "window_id", "headed"},
        .needApp = true,
        .preflight = true,
        .headedOK = true}},
      {"desktop_launch",
       {.args = {"app", "activate", "timeout"}, .needApp = true, .preflight = true}},
      {"desktop_close_app", {.args = {"app"}, .needApp = true, .preflight = true}},
      {"desktop_focus_window",
       {.args = {"app", "title", "window_id"}, .needApp = true, .preflight = true}},
      {"desktop_wait",
       {.args = {"action", "app", "count", "element", "event", "menu", "menu_closed", "ms",
                 "predicate", "text", "timeout", "value", "window", "window_id"},
        .refArgs = {"element"},
        .preflight = true}},
      {"desktop_screenshot", {.args = {"app", "window_id"}, .needApp = true, .preflight = true}},
      {"desktop_record", {.args = {"action", "marker", "seconds", "start_at", "id", "wait_ms"}}},
      {"desktop_right_click",
       {.args = {"ref_id", "timeout_ms", "headed"}, .refArgs = ref, .headedOK = true}},
      {"desktop_triple_click",
       {.args = {"ref_id", "timeout_ms", "headed"}, .refArgs = ref, .headedOK = true}},
      {"desktop_hover",
       {.args = {"ref_id", "xy", "timeout_ms", "app", "window_id"},
        .refArgs = ref,
        .preflight = true,
        .physical = true,
        .points = {"xy"},
        .local = local}},
      {"desktop_drag",
       {.args = {"from", "to", "from_xy", "to_xy", "duration", "drop_delay", "timeout_ms", "app",
                 "window_id"},
        .refArgs = {"from", "to"},
        .preflight = true,
        .physical = true,
        .points = {"from_xy", "to_xy"},
        .local = local}},
      {"desktop_mouse_move",
       {.args = {"xy", "app", "window_id"},
        .needApp = true,
        .preflight = true,
        .physical = true,
        .points = {"xy"},
        .local = local}},
      {"desktop_mouse_click",
       {.args = {"xy", "button", "count", "modifiers", "app", "window_id"},
        .needApp = true,
        .preflight = true,
        .physical = true,
        .points = {"xy"},
        .local = local}},
      {"desktop_mouse_wheel",
       {.args = {"x", "y", "dx", "dy", "modifiers", "app", "window_id"},
        .needApp = true,
        .preflight = true,
        .physical = true,
        .points = {"x,y"},
        .local = local}},
      {"desktop_paste", {.args = {"app", "window_id", "text"}, .needApp = true, .preflight = true}},
  };
}

}  // namespace

const std::map<std::string, toolSpec, std::less<>>& toolTable() {
  static const auto table = buildTable();
  return table;
}

const toolSpec* toolFor(std::string_view name) {
  const auto& table = toolTable();
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

bool toolSpec::takes(std::string_view name) const {
  return std::find(args.begin(), args.end(), name) != args.end();
}

checkOutcome toolSpec::check(std::string_view tool, std::string_view rawArgs,
                             const blockedTest& blocked) const {
  checkOutcome out;
  desktop::request& req = out.req;
  auto refuse = [&](std::string_view code, std::string message) {
    out.code = code;
    out.message = std::move(message);
    return std::move(out);
  };

  std::string_view trimmed = base::text::TrimSpace(rawArgs);
  if (!trimmed.empty() && trimmed != "null") {
    auto doc = json::Document::Parse(trimmed);
    if (!doc || !doc->Root().IsObject()) {
      return refuse("tool_denied", "arguments must be a JSON object");
    }
    // Compact text in the writer's form; of duplicate names the last wins.
    doc->Root().ForEachMember([&](std::string_view name, const json::Value& v) {
      req.args.insert_or_assign(std::string(name), v.Text());
    });
  }

  for (const auto& [name, _] : req.args) {
    if (oneOf(kForbidden, name)) return refuse("tool_denied", "argument not allowed: " + name);
  }
  for (const auto& [name, _] : req.args) {
    if (!takes(name)) {
      return refuse("tool_denied", std::string(tool) + " does not take the argument: " + name);
    }
  }

  req.headed = physical;
  if (auto it = req.args.find("headed"); it != req.args.end()) {
    auto on = args::boolOf(it->second);
    if (!on) return refuse("tool_denied", "headed must be true or false");
    // An argument false does not turn real input off for a tool that always uses it.
    req.headed = req.headed || *on;
    req.args.erase(it);
  }

  req.local = local;
  req.grant = grant;
  if (req.headed && req.grant.empty()) req.grant = "physical";

  if (auto it = req.args.find("app"); it != req.args.end()) {
    auto app = args::stringOf(it->second);
    if (!app) return refuse("tool_denied", "app must be a string");
    req.app = base::text::TrimSpace(*app);
    if (!req.app.empty() && !plainAppName(req.app)) {
      return refuse("tool_denied", "app takes an app name or bundle ID only (no path or URL)");
    }
  }

  if (auto it = req.args.find("surface"); it != req.args.end()) {
    auto surface = args::stringOf(it->second);
    if (!surface) return refuse("tool_denied", "surface not allowed: ");
    if (!surface->empty() && !oneOf(kSurfaces, *surface)) {
      return refuse("tool_denied", "surface not allowed: " + *surface);
    }
  }

  if (auto it = req.args.find("window_id"); it != req.args.end()) {
    auto id = args::stringOf(it->second);
    if (!id) return refuse("tool_denied", "window_id must be a string");
    req.windowID = base::text::TrimSpace(*id);
  }

  double longest = 0;
  for (std::string_view name : kNumeric) {
    auto it = req.args.find(name);
    if (it == req.args.end()) continue;
    auto v = args::numberOf(it->second);
    if (!v || !(*v >= 0)) {
      return refuse("tool_denied", std::string(name) + " must be a number of 0 or more");
    }
    if (*v > kMaxWaitMS) {
      *v = kMaxWaitMS;
      it->second = "45000";
    }
    longest = std::max(longest, *v);
  }
  if (tool == "desktop_wait") req.waitMS = static_cast<int64_t>(longest);

  bool needsApp = needApp;
  if (tool == "desktop_wait") {
    for (std::string_view name : kWaitTargets) needsApp = needsApp || req.args.contains(name);
    needsApp = needsApp || !req.windowID.empty();
  }
  if (needsApp && req.app.empty()) {
    return refuse("app_required", std::string(tool) + " needs the target app (app)");
  }

  if (!req.app.empty() && blocked && blocked(req.app)) {
    return refuse("blocked_app", "this app is blocked");
  }

  for (const auto& name : refArgs) {
    auto it = req.args.find(name);
    if (it == req.args.end()) {
      if (name == "ref_id" && points.empty()) return refuse("unknown_ref", "ref_id is missing");
      continue;
    }
    auto ref = args::stringOf(it->second);
    if (!ref) return refuse("unknown_ref", name + " must be a ref from desktop_snapshot");
    std::string id = snapshotOf(*ref);
    if (id.empty()) {
      return refuse("unknown_ref", name + " must be a ref from desktop_snapshot (@<id>:eN)");
    }
    req.refs.push_back(std::move(id));
  }

  if (auto [code, message] = checkPoints(tool, req); !code.empty()) {
    return refuse(code, std::move(message));
  }
  return out;
}

std::string request::bodyWithout(std::initializer_list<std::string_view> names) const {
  auto dropped = [&](std::string_view name) {
    return std::find(local.begin(), local.end(), name) != local.end() ||
           std::find(names.begin(), names.end(), name) != names.end();
  };
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [name, value] : args) {
    if (dropped(name)) continue;
    w.Key(name);
    w.Raw(value);
  }
  w.EndObject();
  return out;
}

bool request::flag(std::string_view name) const {
  auto it = args.find(name);
  return it != args.end() && args::boolOf(it->second).value_or(false);
}

}  // namespace pelmora::desktop
