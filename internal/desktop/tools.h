#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"

namespace pelmora::desktop {

// A screen point, in screen points with the origin at the top left of the first screen.
struct point {
  double x = 0;
  double y = 0;
  bool operator==(const point&) const = default;
};

// One call after its arguments passed `check`: what the rest of the call path works on.
struct request {
  // The call's arguments as compact JSON text (written by the app's JSON writer), after
  // `headed` was taken out and numeric arguments were capped.
  std::map<std::string, std::string, std::less<>> args;
  std::string app;                 // the `app` argument trimmed of white space
  std::vector<std::string> refs;   // the snapshot id of each ref argument, in the row's order
  std::string refApp;              // the app of the first snapshot ref (filled by the call path)
  std::string windowID;            // the `window_id` argument trimmed of white space
  int64_t waitMS = 0;              // desktop_wait: the largest numeric argument, in ms
  bool headed = false;             // real keyboard and mouse input
  std::vector<point> points;       // screen points, in argument order
  std::vector<std::string> local;  // arguments never sent to the engine
  std::string grant;               // the grant kind the call needs

  // The arguments object the engine receives: without the row's local arguments and without
  // `names`; `{}` when none are left.
  std::string bodyWithout(std::initializer_list<std::string_view> names = {}) const;
  // The argument read as a JSON boolean; false when it is missing or not a boolean.
  bool flag(std::string_view name) const;
};

// Whether computer control must not touch an app now (the guards' `blocked`).
using blockedTest = std::function<bool(std::string_view app)>;

// The outcome of `check`: the request as far as the checks reached, and an empty code when
// the call passed, else the refusal's code and message.
struct checkOutcome {
  desktop::request req;
  std::string code;
  std::string message;
};

// One row of the tool table.
struct toolSpec {
  std::vector<std::string> args;     // the arguments the tool takes (a set)
  bool needApp = false;              // the call must name its target app
  std::vector<std::string> refArgs;  // arguments holding element refs of a snapshot
  bool preflight = false;            // the named app is looked up with the engine first
  bool physical = false;             // always real input
  bool headedOK = false;             // takes `headed` (exactly the rows whose args list it)
  // Arguments holding screen points; "x,y" stands for the pair of arguments x and y.
  std::vector<std::string> points;
  std::vector<std::string> local;  // arguments used here and never sent to the engine
  std::string grant;               // grant kind the tool always needs (empty in every row)

  bool takes(std::string_view name) const;

  // Reads the arguments of one call of `tool` against this row, in the order of the checks;
  // the first refusal is the answer. Pure: the only outside question is `blocked`.
  checkOutcome check(std::string_view tool, std::string_view rawArgs,
                     const blockedTest& blocked) const;
  // The point arguments of the request (the last step of `check`): fills req.points; answers
  // an empty code, or the refusal's code and message.
  std::pair<std::string, std::string> checkPoints(std::string_view tool,
                                                  desktop::request& req) const;
};

// The tool table: 35 tools by name, built once.
const std::map<std::string, toolSpec, std::less<>>& toolTable();
// The row of a tool; nullptr when the name is not a tool.
const toolSpec* toolFor(std::string_view name);

// Reads "x,y" screen coordinates: both halves, trimmed of white space, finite 64-bit floats
// of at most 100000 in magnitude.
bool parsePoint(std::string_view text, double& x, double& y);

// The shortest decimal text that reads back as the same double, without exponent: 640,
// 400.5, 0.000001.
std::string fmtNum(double v);
// "x,y" in that form: 640,400.5.
std::string fmtPoint(double x, double y);
// Seconds in that form and " s": 8 s, 1.2 s.
std::string fmtSec(base::Duration d);

}  // namespace pelmora::desktop
