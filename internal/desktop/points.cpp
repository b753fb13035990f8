#include <charconv>
#include <cmath>

#include "internal/base/text.h"
#include "internal/desktop/args.h"
#include "internal/desktop/tools.h"

namespace pelmora::desktop {

namespace {

// Screen coordinates beyond this are no point on any screen.
constexpr double kMaxCoordinate = 100000;

bool coordinate(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxCoordinate; }

// One half of "x,y": a 64-bit float, with an optional leading plus sign as the usual readers
// take it.
bool parseHalf(std::string_view s, double& out) {
  s = base::text::TrimSpace(s);
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && coordinate(out);
}

}  // namespace

bool parsePoint(std::string_view text, double& x, double& y) {
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  return parseHalf(text.substr(0, comma), x) && parseHalf(text.substr(comma + 1), y);
}

std::string fmtNum(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

std::string fmtPoint(double x, double y) { return fmtNum(x) + "," + fmtNum(y); }

std::string fmtSec(base::Duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  double secs = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  return fmtNum(secs) + " s";
}

std::pair<std::string, std::string> toolSpec::checkPoints(std::string_view tool,
                                                          desktop::request& req) const {
  auto has = [&](std::string_view name) { return req.args.contains(name); };
  for (const auto& name : points) {
    if (name == "x,y") {
      if (!has("x") && !has("y")) continue;
      std::optional<double> x, y;
      if (has("x")) x = args::numberOf(req.args.find("x")->second);
      if (has("y")) y = args::numberOf(req.args.find("y")->second);
      if (!x || !y || !coordinate(*x) || !coordinate(*y)) {
        return {"tool_denied", "x and y must both be screen coordinates (numbers)"};
      }
      req.points.push_back({*x, *y});
      continue;
    }
    auto it = req.args.find(name);
    if (it == req.args.end()) continue;
    auto text = args::stringOf(it->second);
    double x = 0, y = 0;
    if (!text || !parsePoint(*text, x, y)) {
      return {"tool_denied", name + " must be \"x,y\" screen coordinates"};
    }
    req.points.push_back({x, y});
  }

  if (tool == "desktop_drag" &&
      (!(has("from") || has("from_xy")) || !(has("to") || has("to_xy")))) {
    return {"tool_denied", "drag needs a start (from or from_xy) and an end (to or to_xy)"};
  }
  if (tool == "desktop_hover" && !has("ref_id") && !has("xy")) {
    return {"tool_denied", "hover needs ref_id or xy"};
  }
  if ((tool == "desktop_mouse_move" || tool == "desktop_mouse_click") && !has("xy")) {
    return {"tool_denied", std::string(tool) + " needs xy (\"x,y\" screen coordinates)"};
  }
  if (tool == "desktop_mouse_wheel" && !(has("x") && has("y"))) {
    return {"tool_denied", "mouse_wheel needs x and y (screen coordinates)"};
  }
  if (!req.points.empty() && (req.app.empty() || req.windowID.empty())) {
    return {"app_required",
            std::string(tool) +
                " with screen coordinates needs app and window_id (the window the point is in, "
                "from desktop_list_windows)"};
  }
  return {};
}

}  // namespace pelmora::desktop
