#include "internal/desktop/tools.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmora::desktop {
namespace {

using namespace std::chrono_literals;

// The blocked-app test is the caller's; here one app is blocked.
bool blockedForTest(std::string_view app) { return app == "Keychain Access"; }

checkOutcome checkCall(std::string_view tool, std::string_view args) {
  const toolSpec* row = toolFor(tool);
  if (row == nullptr) {
    ADD_FAILURE() << "no tool " << tool;
    return {};
  }
  return row->check(tool, args, blockedForTest);
}

TEST(ToolTableTest, HoldsTheThirtyFiveToolsAndOnlyThem) {
  EXPECT_EQ(toolTable().size(), 35u);
  EXPECT_EQ(toolFor("desktop_run"), nullptr);
  EXPECT_EQ(toolFor("Desktop_click"), nullptr);
  for (const auto& [name, row] : toolTable()) {
    EXPECT_TRUE(name.starts_with("desktop_")) << name;
    // headedOK marks exactly the rows that take `headed`; no row names a grant of its own.
    EXPECT_EQ(row.headedOK, row.takes("headed")) << name;
    EXPECT_TRUE(row.grant.empty()) << name;
    for (const auto& a : row.refArgs) EXPECT_TRUE(row.takes(a)) << name << " " << a;
    for (const auto& a : row.local) EXPECT_TRUE(row.takes(a)) << name << " " << a;
  }
}

TEST(CheckTest, RefusesWithTheTextsOfEveryCheck) {
  const std::string longApp(257, 'a');
  struct Case {
    std::string tool;
    std::string args;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"desktop_list_apps", "[1]", "tool_denied", "arguments must be a JSON object"},
      {"desktop_list_apps", R"("Notes")", "tool_denied", "arguments must be a JSON object"},
      {"desktop_list_apps", "{bad", "tool_denied", "arguments must be a JSON object"},
      {"desktop_list_apps", R"({"cwd":"/"})", "tool_denied", "argument not allowed: cwd"},
      // Forbidden names are refused before the row is consulted.
      {"desktop_get", R"({"aaa":1,"output_path":"x","ref_id":"@s:e1"})", "tool_denied",
       "argument not allowed: output_path"},
      {"desktop_get", R"({"headed":true,"ref_id":"@s:e1"})", "tool_denied",
       "desktop_get does not take the argument: headed"},
      {"desktop_click", R"({"headed":"yes","ref_id":"@s:e1"})", "tool_denied",
       "headed must be true or false"},
      {"desktop_list_apps", R"({"app":7})", "tool_denied", "app must be a string"},
      {"desktop_list_apps", R"({"app":"/Applications/Notes.app"})", "tool_denied",
       "app takes an app name or bundle ID only (no path or URL)"},
      {"desktop_list_apps", R"({"app":"a\\b"})", "tool_denied",
       "app takes an app name or bundle ID only (no path or URL)"},
      {"desktop_list_apps", R"({"app":"https:x"})", "tool_denied",
       "app takes an app name or bundle ID only (no path or URL)"},
      {"desktop_list_apps", R"({"app":"No\u0007tes"})", "tool_denied",
       "app takes an app name or bundle ID only (no path or URL)"},
      {"desktop_list_apps", R"({"app":"No\u0085tes"})", "tool_denied",
       "app takes an app name or bundle ID only (no path or URL)"},
      {"desktop_list_apps", R"({"app":")" + longApp + R"("})", "tool_denied",
       "app takes an app name or bundle ID only (no path or URL)"},
      {"desktop_snapshot", R"({"app":"Notes","surface":1})", "tool_denied",
       "surface not allowed: "},
      {"desktop_snapshot", R"({"app":"Notes","surface":"desk"})", "tool_denied",
       "surface not allowed: desk"},
      {"desktop_snapshot", R"({"app":"Notes","window_id":5})", "tool_denied",
       "window_id must be a string"},
      {"desktop_snapshot", R"({"app":"Notes","timeout_ms":-1})", "tool_denied",
       "timeout_ms must be a number of 0 or more"},
      {"desktop_wait", R"({"ms":"1500"})", "tool_denied", "ms must be a number of 0 or more"},
      {"desktop_drag", R"({"from":"@s:e1","to":"@s:e2","drop_delay":null})", "tool_denied",
       "drop_delay must be a number of 0 or more"},
      {"desktop_snapshot", "null", "app_required", "desktop_snapshot needs the target app (app)"},
      {"desktop_snapshot", R"({"app":"  "})", "app_required",
       "desktop_snapshot needs the target app (app)"},
      {"desktop_wait", R"({"text":"Saved"})", "app_required",
       "desktop_wait needs the target app (app)"},
      {"desktop_wait", R"({"window_id":"w1"})", "app_required",
       "desktop_wait needs the target app (app)"},
      {"desktop_list_apps", R"({"app":" Keychain Access "})", "blocked_app", "this app is blocked"},
      {"desktop_click", "{}", "unknown_ref", "ref_id is missing"},
      {"desktop_click", R"({"ref_id":5})", "unknown_ref",
       "ref_id must be a ref from desktop_snapshot"},
      {"desktop_click", R"({"ref_id":"s1:e1"})", "unknown_ref",
       "ref_id must be a ref from desktop_snapshot (@<id>:eN)"},
      {"desktop_click", R"({"ref_id":"@s1:"})", "unknown_ref",
       "ref_id must be a ref from desktop_snapshot (@<id>:eN)"},
      {"desktop_find", R"({"app":"Notes","root":"@:e1"})", "unknown_ref",
       "root must be a ref from desktop_snapshot (@<id>:eN)"},
      {"desktop_hover", R"({"xy":"100"})", "tool_denied", "xy must be \"x,y\" screen coordinates"},
      {"desktop_hover", R"({"xy":[1,2]})", "tool_denied", "xy must be \"x,y\" screen coordinates"},
      {"desktop_drag", R"({"from_xy":"1e6,0","to":"@s:e1"})", "tool_denied",
       "from_xy must be \"x,y\" screen coordinates"},
      {"desktop_mouse_wheel", R"({"app":"Notes","window_id":"w","x":10})", "tool_denied",
       "x and y must both be screen coordinates (numbers)"},
      {"desktop_mouse_wheel", R"({"app":"Notes","window_id":"w","x":10,"y":"5"})", "tool_denied",
       "x and y must both be screen coordinates (numbers)"},
      {"desktop_mouse_wheel", R"({"app":"Notes","window_id":"w","x":10,"y":100001})", "tool_denied",
       "x and y must both be screen coordinates (numbers)"},
      {"desktop_mouse_wheel", R"({"app":"Notes","window_id":"w","dy":3})", "tool_denied",
       "mouse_wheel needs x and y (screen coordinates)"},
      {"desktop_drag", R"({"from":"@s:e1"})", "tool_denied",
       "drag needs a start (from or from_xy) and an end (to or to_xy)"},
      {"desktop_drag", R"({"to_xy":"1,2"})", "tool_denied",
       "drag needs a start (from or from_xy) and an end (to or to_xy)"},
      {"desktop_hover", "{}", "tool_denied", "hover needs ref_id or xy"},
      {"desktop_mouse_move", R"({"app":"Notes","window_id":"w"})", "tool_denied",
       "desktop_mouse_move needs xy (\"x,y\" screen coordinates)"},
      {"desktop_mouse_click", R"({"app":"Notes","window_id":"w"})", "tool_denied",
       "desktop_mouse_click needs xy (\"x,y\" screen coordinates)"},
      {"desktop_mouse_click", R"({"app":"Notes","xy":"1,2"})", "app_required",
       "desktop_mouse_click with screen coordinates needs app and window_id (the window the "
       "point is in, from desktop_list_windows)"},
      {"desktop_drag", R"({"from":"@s:e1","to_xy":"10,20"})", "app_required",
       "desktop_drag with screen coordinates needs app and window_id (the window the point is "
       "in, from desktop_list_windows)"},
      {"desktop_hover", R"({"xy":"1,2","window_id":"w"})", "app_required",
       "desktop_hover with screen coordinates needs app and window_id (the window the point "
       "is in, from desktop_list_windows)"},
  };
  for (const auto& c : cases) {
    auto got = checkCall(c.tool, c.args);
    EXPECT_EQ(got.code, c.code) << c.tool << " " << c.args;
    EXPECT_EQ(got.message, c.message) << c.tool << " " << c.args;
  }
}

TEST(CheckTest, NoArgumentsAtAll) {
  for (std::string_view args : {"", "null", "  \n ", " null "}) {
    auto got = checkCall("desktop_list_apps", args);
    EXPECT_EQ(got.code, "") << args;
    EXPECT_TRUE(got.req.args.empty());
    EXPECT_EQ(got.req.bodyWithout(), "{}");
  }
}

TEST(CheckTest, BuildsTheRequest) {
  // The app is carried trimmed, and reaches the engine as it was given.
  auto r =
      checkCall("desktop_snapshot",
                R"({"app":"  Notes ","surface":"menu","window_id":" w1 ","timeout_ms":60000})");
  ASSERT_EQ(r.code, "") << r.message;
  EXPECT_EQ(r.req.app, "Notes");
  EXPECT_EQ(r.req.windowID, "w1");
  EXPECT_FALSE(r.req.headed);
  EXPECT_EQ(r.req.grant, "");
  EXPECT_EQ(r.req.bodyWithout(),
            R"({"app":"  Notes ","surface":"menu","timeout_ms":45000,"window_id":" w1 "})");
  EXPECT_EQ(r.req.waitMS, 0);

  EXPECT_EQ(checkCall("desktop_snapshot", R"({"app":"Notes","surface":""})").code, "");
  const std::string app256(256, 'a');
  EXPECT_EQ(checkCall("desktop_list_apps", R"({"app":")" + app256 + R"("})").code, "");
  // Of duplicate names the last wins.
  EXPECT_EQ(checkCall("desktop_list_apps", R"({"app":"Keychain Access","app":"Notes"})").req.app,
            "Notes");

  // headed is taken out; it makes the call real input, which needs the physical grant.
  r = checkCall("desktop_click", R"({"ref_id":"@s1:e4","headed":true})");
  ASSERT_EQ(r.code, "");
  EXPECT_TRUE(r.req.headed);
  EXPECT_EQ(r.req.grant, "physical");
  EXPECT_EQ(r.req.refs, std::vector<std::string>{"s1"});
  EXPECT_EQ(r.req.bodyWithout(), R"({"ref_id":"@s1:e4"})");
  r = checkCall("desktop_click", R"({"ref_id":"@s1:e4","headed":false})");
  EXPECT_FALSE(r.req.headed);
  EXPECT_EQ(r.req.grant, "");

  // A tool that always uses real input stays headed whatever the argument says; with only a
  // ref it has no points.
  // No tool that always uses real input takes `headed`: the argument is refused like any
  // argument the row does not list.
  r = checkCall("desktop_hover", R"({"ref_id":"@s2:e1","headed":false})");
  EXPECT_EQ(r.code, "tool_denied");
  EXPECT_EQ(r.message, "desktop_hover does not take the argument: headed");
  r = checkCall("desktop_hover", R"({"ref_id":"@s2:e1"})");
  ASSERT_EQ(r.code, "");
  EXPECT_TRUE(r.req.headed);
  EXPECT_EQ(r.req.grant, "physical");
  EXPECT_TRUE(r.req.points.empty());

  // desktop_wait: the longest wait after capping, fraction dropped; only an element needs no
  // app.
  r = checkCall("desktop_wait", R"({"ms":1500,"timeout":3000})");
  ASSERT_EQ(r.code, "");
  EXPECT_EQ(r.req.waitMS, 3000);
  EXPECT_EQ(checkCall("desktop_wait", R"({"ms":99999.5})").req.waitMS, 45000);
  EXPECT_EQ(checkCall("desktop_wait", R"({"timeout":1500.9})").req.waitMS, 1500);
  r = checkCall("desktop_wait", R"({"element":"@s3:e9"})");
  EXPECT_EQ(r.code, "");
  EXPECT_EQ(r.req.refs, std::vector<std::string>{"s3"});

  // Points in argument order, blanks allowed.
  r = checkCall("desktop_drag",
                R"({"from_xy":" 10 , 20.5 ","to_xy":"-3,4","app":"Notes","window_id":"w"})");
  ASSERT_EQ(r.code, "") << r.message;
  EXPECT_EQ(r.req.points, (std::vector<point>{{10, 20.5}, {-3, 4}}));
  r = checkCall("desktop_drag",
                R"({"from":"@s1:e2","to_xy":"10,20","app":"Notes","window_id":"w"})");
  ASSERT_EQ(r.code, "") << r.message;
  EXPECT_EQ(r.req.points, (std::vector<point>{{10, 20}}));
  EXPECT_EQ(r.req.refs, std::vector<std::string>{"s1"});
  r = checkCall("desktop_mouse_wheel", R"({"app":"Notes","window_id":"w","x":10.5,"y":-3})");
  ASSERT_EQ(r.code, "") << r.message;
  EXPECT_EQ(r.req.points, (std::vector<point>{{10.5, -3}}));
}

TEST(CheckTest, BodiesLeaveOutLocalArgumentsAndTheGivenNames) {
  auto r = checkCall("desktop_mouse_click",
                     R"({"xy":"1,2","button":"left","app":"Notes","window_id":"w7"})");
  ASSERT_EQ(r.code, "");
  EXPECT_EQ(r.req.bodyWithout(), R"({"button":"left","xy":"1,2"})");
  EXPECT_EQ(r.req.bodyWithout({"button"}), R"({"xy":"1,2"})");

  r = checkCall("desktop_launch", R"({"app":"Notes","activate":true,"timeout":100})");
  ASSERT_EQ(r.code, "");
  EXPECT_TRUE(r.req.flag("activate"));
  EXPECT_FALSE(r.req.flag("timeout"));
  EXPECT_FALSE(r.req.flag("missing"));
  EXPECT_EQ(r.req.bodyWithout(), R"({"activate":true,"app":"Notes","timeout":100})");
  EXPECT_EQ(r.req.bodyWithout({"activate"}), R"({"app":"Notes","timeout":100})");
  EXPECT_FALSE(
      checkCall("desktop_launch", R"({"app":"Notes","activate":"true"})").req.flag("activate"));

  // The engine gets what the app's JSON writer makes of the arguments.
  r = checkCall("desktop_type", R"({ "ref_id" : "@s:e1", "text": "<b> & \u00e9\/" })");
  ASSERT_EQ(r.code, "");
  EXPECT_EQ(r.req.bodyWithout(), R"({"ref_id":"@s:e1","text":"\u003cb\u003e \u0026 é/"})");
}

TEST(PointsTest, ParsesScreenCoordinates) {
  struct Case {
    std::string_view text;
    bool ok;
    double x = 0, y = 0;
  };
  const Case cases[] = {
      {"100,200", true, 100, 200},
      {"100 , 200", true, 100, 200},
      {" -5.5,\t+7 ", true, -5.5, 7},
      {"100000,-100000", true, 100000, -100000},
      {"1e5,1e-3", true, 100000, 0.001},
      {"100", false},
      {"1e6,0", false},
      {"100000.5,0", false},
      {"0,inf", false},
      {"nan,0", false},
      {"1,2,3", false},
      {",2", false},
      {"1,", false},
      {"1 2,3", false},
      {"+-1,2", false},
      {"0x10,2", false},
  };
  for (const auto& c : cases) {
    double x = -1, y = -1;
    EXPECT_EQ(parsePoint(c.text, x, y), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(x, c.x) << c.text;
      EXPECT_EQ(y, c.y) << c.text;
    }
  }
}

TEST(PointsTest, WritesTheShortestExactDecimals) {
  EXPECT_EQ(fmtPoint(640, 400.5), "640,400.5");
  EXPECT_EQ(fmtPoint(-0.1, 1e-7), "-0.1,0.0000001");
  EXPECT_EQ(fmtNum(100000), "100000");
  EXPECT_EQ(fmtNum(1e21), "1000000000000000000000");
  EXPECT_EQ(fmtNum(0.30000000000000004), "0.30000000000000004");
  EXPECT_EQ(fmtSec(8s), "8 s");
  EXPECT_EQ(fmtSec(1200ms), "1.2 s");
  EXPECT_EQ(fmtSec(250ms), "0.25 s");
  EXPECT_EQ(fmtSec(1ns), "0.000000001 s");
  EXPECT_EQ(fmtSec(90s), "90 s");
}

}  // namespace
}  // namespace pelmora::desktop
