// Real input under its guards, the real paste and the foreground fallbacks, through the whole
// call path, with fake platform probes and a clock that moves when the service sleeps.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/desktop/input.h"
#include "internal/desktop/service_fixture.h"

namespace pelmora::desktop {
namespace {

using namespace std::chrono_literals;

// A hand-moved clock whose sleeps move it: every sleep of the service is recorded and passes
// at once.
class steppingClock : public base::Clock {
 public:
  base::TimePoint Now() override { return inner_.Now(); }
  std::chrono::system_clock::time_point WallNow() override { return inner_.WallNow(); }
  base::Timer After(base::Duration d, std::function<void()> fn) override {
    return inner_.After(d, std::move(fn));
  }
  bool Sleep(const base::Context&, base::Duration d) override {
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
    }
    inner_.Advance(d);
    return true;
  }
  void Advance(base::Duration d) { inner_.Advance(d); }
  std::vector<base::Duration> sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  base::Duration slept() {
    base::Duration all{};
    for (auto d : sleeps()) all += d;
    return all;
  }

 private:
  base::FakeClock inner_;
  std::mutex mu_;
  std::vector<base::Duration> sleeps_;
};

// The person's clipboard: a text and a change count; a copy by someone else is `copy`.
class fakeClipboard : public Clipboard {
 public:
  base::Result<int64_t> Change() override {
    std::lock_guard lk(mu);
    ops.push_back("change");
    return count;
  }
  void Discard(const ClipSaved& s) override {
    std::lock_guard lk(mu);
    ops.push_back("discard " + s.Path);
  }
  base::Result<std::string> Restore(const ClipSaved&, int64_t change) override {
    std::lock_guard lk(mu);
    ops.push_back("restore " + std::to_string(change));
    if (change != -1 && change != count) return std::string("changed");
    text = saved;
    ++count;
    return std::string("restored");
  }
  base::Result<ClipSaved> Save() override {
    std::lock_guard lk(mu);
    ops.push_back("save");
    if (tooBig) return base::Fail("clipboard too large to keep");
    saved = text;
    return ClipSaved{.Path = "/app/clip-saved-1.json"};
  }
  base::Result<int64_t> Set(std::string_view t) override {
    std::lock_guard lk(mu);
    ops.push_back("set");
    text = std::string(t);
    return ++count;
  }
  // Someone else copies.
  void copy(std::string t) {
    std::lock_guard lk(mu);
    text = std::move(t);
    ++count;
  }

  std::mutex mu;
  std::string text = "the person's copy";
  std::string saved;
  int64_t count = 10;
  bool tooBig = false;
  std::vector<std::string> ops;
};

class RealInputTest : public ServiceTest {
 protected:
  RealInputTest() {
    cfg.Clock = &clock2_;
    cfg.Front = [this]() -> base::Result<FrontInfo> {
      std::function<void(int)> hook;
      int n;
      FrontInfo f;
      {
        std::lock_guard lk(hmu_);
        n = ++frontLooks_;
        hook = onFront_;
        f = front_;
      }
      if (hook) hook(n);
      std::lock_guard lk(hmu_);
      if (frontFails_) return base::Fail("unreadable front app");
      return front_;
    };
    cfg.HumanIdle = [this]() -> base::Result<base::Duration> {
      std::lock_guard lk(hmu_);
      ++idleLooks_;
      if (idleFails_) return base::Fail("unreadable input idle time");
      if (typingUntil_ && clock2_.Now() < *typingUntil_) return base::Duration::zero();
      return clock2_.Now() - lastHuman_;
    };
    cfg.Activate = [this](const FrontInfo& f) -> base::Status {
      std::lock_guard lk(hmu_);
      activated_.push_back(f.PID);
      front_ = f;
      return {};
    };
    cfg.PointAt = [this](double x, double y) -> base::Result<PointOwner> {
      std::lock_guard lk(hmu_);
      points_.push_back(fmtPoint(x, y));
      if (pointFails_) return base::Fail("unreadable window list");
      return pointOwner_;
    };
    cfg.Clipboard = clip_;
    lastHuman_ = clock2_.Now() - 1h;
    front_ = {.PID = 7, .Name = "Finder", .BundleID = "com.apple.finder", .Owners = {"Finder"}};
  }

  // The engines: the app Notes has window w1 of process 42, which comes to the front when it
  // is focused; `press` answers the key on the physical engine.
  void notesEngine(std::function<base::Result<toolResult>(const fakeCall&)> press = nullptr) {
    answer([this, press](const fakeCall& c) -> base::Result<toolResult> {
      if (c.tool == "desktop_list_apps") return textAnswer(R"({"data":{"apps":[]}})");
      if (c.tool == "desktop_list_windows") {
        std::lock_guard lk(hmu_);
        return textAnswer(c.args == "{}" && !allWindows_.empty() ? allWindows_ : windows_);
      }
      if (c.tool == "desktop_focus_window") {
        std::lock_guard lk(hmu_);
        if (focusComesFront_) front_ = {.PID = 42, .Name = "Notes", .Owners = {"Notes", "Finder"}};
        return textAnswer(R"({"data":{}})");
      }
      if (c.headed && press) return press(c);
      return textAnswer(R"({"data":{}})");
    });
  }
  std::vector<int64_t> activated() {
    std::lock_guard lk(hmu_);
    return activated_;
  }
  int frontLooks() {
    std::lock_guard lk(hmu_);
    return frontLooks_;
  }
  int idleLooks() {
    std::lock_guard lk(hmu_);
    return idleLooks_;
  }
  std::vector<std::string> physicalTools() {
    std::vector<std::string> out;
    for (auto& c : calls()) {
      if (c.headed) out.push_back(c.tool);
    }
    return out;
  }
  static std::string refusal(std::string_view code, std::string_view message) {
    return R"({"ok":false,"error":")" + std::string(code) + R"(","message":")" +
           std::string(message) + R"("})";
  }

  steppingClock clock2_;
  std::shared_ptr<fakeClipboard> clip_ = std::make_shared<fakeClipboard>();
  std::mutex hmu_;
  FrontInfo front_;                                     // guarded by hmu_
  bool frontFails_ = false;                             // guarded by hmu_
  bool idleFails_ = false;                              // guarded by hmu_
  bool pointFails_ = false;                             // guarded by hmu_
  bool focusComesFront_ = true;                         // guarded by hmu_
  base::TimePoint lastHuman_;                           // guarded by hmu_
  std::optional<base::TimePoint> typingUntil_;          // guarded by hmu_
  std::function<void(int look)> onFront_;               // guarded by hmu_
  PointOwner pointOwner_{.PID = 42, .Owner = "Notes"};  // guarded by hmu_
  std::vector<std::string> points_;                     // guarded by hmu_
  std::string windows_ =
      R"({"data":[{"id":"w1","app_name":"Notes","pid":42,"visible":true,"bounds":{"x":100,"y":50,"width":400,"height":300}}]})";
  std::string allWindows_;  // desktop_list_windows of every app, when not empty; guarded by hmu_
  int frontLooks_ = 0;      // guarded by hmu_
  int idleLooks_ = 0;       // guarded by hmu_
  std::vector<int64_t> activated_;  // guarded by hmu_
};

TEST_F(RealInputTest, TheHumanGuard) {
  // Nobody at the computer for 1.2 s: one look, no sleep.
  {
    std::lock_guard lk(hmu_);
    lastHuman_ = clock2_.Now() - 1200ms;
  }
  EXPECT_FALSE(svc().waitHuman());
  EXPECT_EQ(idleLooks(), 1);
  EXPECT_TRUE(clock2_.sleeps().empty());

  // Before any real input every key is a person's: a key 0.5 s ago is waited out, the next
  // look timed for the end of the quiet pause.
  {
    std::lock_guard lk(hmu_);
    lastHuman_ = clock2_.Now() - 500ms;
  }
  EXPECT_FALSE(svc().waitHuman());
  EXPECT_EQ(clock2_.sleeps(), std::vector<base::Duration>{700ms});

  // A key reported 250 ms after the last real-input call ended is the system's own; one 350 ms
  // after it is a person's.
  auto eng = engine::FakeForTesting([](std::string_view, std::string_view, base::Duration) {
    return base::Result<toolResult>(textAnswer("{}"));
  });
  for (auto [after, own] : {std::pair{250ms, true}, std::pair{350ms, false}}) {
    ASSERT_TRUE(svc().sendReal(eng, "desktop_press", "{}", 1s));
    clock2_.Advance(after);
    {
      std::lock_guard lk(hmu_);
      lastHuman_ = clock2_.Now();
    }
    size_t before = clock2_.sleeps().size();
    EXPECT_FALSE(svc().waitHuman());
    EXPECT_EQ(clock2_.sleeps().size() == before, own) << after.count();
  }

  // A person typing without a pause for 8 s is refused after about 8 s.
  {
    std::lock_guard lk(hmu_);
    typingUntil_ = clock2_.Now() + 1h;
  }
  base::Duration before = clock2_.slept();
  EXPECT_EQ(base::json::Encode(*svc().waitHuman()),
            refusal("tool_denied",
                    "someone is typing or clicking on this computer right now, so no keys were "
                    "sent; try again in a moment (waited 8 s for a 1.2 s pause)"));
  EXPECT_EQ(clock2_.slept() - before, 8s);

  // A person who stops is passed 1.2 s after the last key.
  {
    std::lock_guard lk(hmu_);
    typingUntil_ = clock2_.Now() + 2s;
    lastHuman_ = *typingUntil_;
  }
  EXPECT_FALSE(svc().waitHuman());

  {
    std::lock_guard lk(hmu_);
    idleFails_ = true;
  }
  EXPECT_EQ(base::json::Encode(*svc().waitHuman()),
            refusal("engine_failed",
                    "could not check whether someone is using the keyboard or mouse, so no keys "
                    "were sent"));
}

TEST_F(RealInputTest, KeysGoToTheAppBroughtToTheFrontAndTheFrontIsGivenBack) {
  allow();
  notesEngine(
      [](const fakeCall&) { return base::Result<toolResult>(textAnswer(R"({"ok":true})")); });
  EXPECT_EQ(call("desktop_press", R"({"app":"Notes","combo":"cmd+s","headed":true})"),
            R"({"ok":true,"content":[{"type":"text","text":"{\"ok\":true}"}],"via":"physical"})");
  // The focus call and the keys went to the physical engine, the window list to the background.
  EXPECT_EQ(physicalTools(), (std::vector<std::string>{"desktop_focus_window", "desktop_press"}));
  EXPECT_EQ(callsOf("desktop_focus_window").front().args, R"({"app":"Notes"})");
  EXPECT_EQ(callsOf("desktop_list_windows").front().args, R"({"app":"Notes"})");
  // Finder was in front before and got the front back.
  EXPECT_EQ(activated(), std::vector<int64_t>{7});
}

TEST_F(RealInputTest, BringingToTheFront) {
  allow();
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string args;
    std::string want;
    std::vector<std::string> physical;  // tools the physical engine got
    std::vector<int64_t> activated;
  };
  const std::string pressed =
      R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{}}"}],"via":"physical"})";
  const std::string notes = R"({"app":"Notes","combo":"cmd+s","headed":true})";
  // 70 bytes, cut to 58: the 60th byte is inside a character.
  std::string kor70 = "a", kor58 = "a";
  for (int i = 0; i < 23; ++i) kor70 += "가";
  for (int i = 0; i < 19; ++i) kor58 += "가";
  const Case cases[] = {
      {"already in front: one focus, one list, one look, nothing given back",
       [&] { front_ = {.PID = 42, .Name = "Notes"}; },
       notes,
       pressed,
       {"desktop_focus_window", "desktop_press"},
       {}},
      {"a focus error launches the app and focuses the named window again",
       [&] {
         answer([this](const fakeCall& c) -> base::Result<toolResult> {
           if (c.tool == "desktop_list_apps") return textAnswer(R"({"data":{"apps":[]}})");
           if (c.tool == "desktop_list_windows") return textAnswer(windows_);
           if (c.tool == "desktop_focus_window" && callsOf("desktop_focus_window").size() == 1)
             return errorAnswer(R"({"code":"APP_NOT_FOUND","message":"not running"})");
           if (c.tool == "desktop_launch" || c.tool == "desktop_focus_window") {
             std::lock_guard lk(hmu_);
             front_ = {.PID = 42, .Name = "Notes"};
           }
           return textAnswer(R"({"data":{}})");
         });
       },
       R"({"app":"Notes","combo":"cmd+s","window_id":"w1","headed":true})",
       pressed,
       {"desktop_focus_window", "desktop_launch", "desktop_focus_window", "desktop_press"},
       {7}},
      {"launch fails too: the first focus answer is the failure",
       [&] {
         answer([this](const fakeCall& c) -> base::Result<toolResult> {
           if (c.tool == "desktop_list_apps") return textAnswer(R"({"data":{"apps":[]}})");
           if (c.tool == "desktop_focus_window")
             return errorAnswer(R"({"code":"APP_NOT_FOUND","message":"first"})");
           return errorAnswer(R"({"code":"LAUNCH_FAILED","message":"second"})");
         });
       },
       notes,
       R"({"ok":true,"content":[{"type":"text","text":"{\"error\":{\"code\":\"APP_NOT_FOUND\",\"message\":\"first\"}}"}],"isError":true})",
       {"desktop_focus_window", "desktop_launch"},
       {}},
      {"a permission prompt on screen",
       [&] {
         front_.Owners = {"Finder", " UserNotificationCenter.app"};
         focusComesFront_ = false;
       },
       notes,
       refusal("blocked_app",
               "a macOS permission prompt is on screen, so no keys were sent; try again after it "
               "is answered"),
       {"desktop_focus_window"},
       {}},
      {"a third app keeps the front through four looks",
       [&] {
         focusComesFront_ = false;
         front_ = {.PID = 99, .Name = kor70};
       },
       notes,
       refusal("tool_denied", kor58 + " stayed in front instead of Notes, so no keys were "
                                      "sent. Try again"),
       {"desktop_focus_window"},
       {}},
      {"no window of the app",
       [&] { windows_ = R"({"data":{"windows":[{"id":"w9","app_name":"Notes","pid":0}]}})"; },
       notes,
       refusal("tool_denied",
               "that app has no window on screen, so no keys were sent; open one first "
               "(desktop_app launch)"),
       {"desktop_focus_window"},
       {}},
      {"a window list that does not read",
       [&] { windows_ = R"({"data":{"apps":[]}})"; },
       notes,
       refusal("engine_failed", "could not read the windows of the app"),
       {"desktop_focus_window"},
       {}},
      {"a key or click while the target comes to the front: refused, the front given back",
       [&] {
         onFront_ = [this](int look) {
           if (look != 2) return;
           clock2_.Advance(10ms);
           std::lock_guard lk(hmu_);
           lastHuman_ = clock2_.Now();
         };
       },
       notes,
       refusal("tool_denied",
               "someone is typing or clicking on this computer right now, so no keys were sent; "
               "try again in a moment (a key or click came in while Notes was being brought to "
               "the front)"),
       {"desktop_focus_window"},
       {7}},
      {"the front probe fails",
       [&] { frontFails_ = true; },
       notes,
       refusal("engine_failed", "could not check which app is in front, so no keys were sent"),
       {"desktop_focus_window"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetService();
    {
      std::lock_guard lk(hmu_);
      front_ = {.PID = 7, .Name = "Finder", .Owners = {"Finder"}};
      frontFails_ = false;
      focusComesFront_ = true;
      onFront_ = nullptr;
      activated_.clear();
      frontLooks_ = 0;
      windows_ =
          R"({"data":[{"id":"w1","app_name":"Notes","pid":42,"visible":true,"bounds":{"x":100,"y":50,"width":400,"height":300}}]})";
    }
    notesEngine();
    {
      std::lock_guard lk(hmu_);
      c.setup();
    }
    size_t sleeps = clock2_.sleeps().size();
    EXPECT_EQ(call("desktop_press", c.args), c.want);
    EXPECT_EQ(physicalTools(), c.physical);
    EXPECT_EQ(activated(), c.activated);
    if (c.name.starts_with("already")) {
      EXPECT_EQ(frontLooks(), 2) << "the previous front and one look";
      EXPECT_EQ(callsOf("desktop_list_windows").size(), 1u);
    }
    if (c.name.starts_with("a third app")) {
      EXPECT_EQ(frontLooks(), 6) << "the previous front, four looks, and done's look";
      EXPECT_EQ(clock2_.sleeps().size() - sleeps, 3u);
    }
  }
}

TEST_F(RealInputTest, ThePointerGate) {
  allow();
  const std::string ok =
      R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{}}"}],"via":"physical"})";
  const std::string win =
      R"({"id":"w1","app_name":"Notes","pid":42,"visible":true,"bounds":{"x":100,"y":50,"width":400,"height":300}})";
  struct Case {
    std::string name;
    std::string xy;
    std::function<void()> setup;
    std::string want;
  };
  const Case cases[] = {
      {"the left and top edges are inside", "100,50", [] {}, ok},
      {"just inside the right and bottom edges", "499.5,349.5", [] {}, ok},
      {"the right edge is outside", "500,60", [] {},
       refusal("tool_denied",
               "the point 500,60 is outside that window (x 100~500, y 50~350, screen points)")},
      {"the bottom edge is outside", "120,350", [] {},
       refusal("tool_denied",
               "the point 120,350 is outside that window (x 100~500, y 50~350, screen points)")},
      {"no point probe", "120,60", [&] { cfg.PointAt = nullptr; },
       refusal("tool_denied", "screen coordinates are not available in this build")},
      {"a window id the app does not list", "120,60",
       [&] {
         allWindows_ = R"({"data":[)" + win + "]}";
         windows_ = R"({"data":[{"id":"w2","app_name":"Notes","pid":42}]})";
       },
       refusal("unknown_ref",
               "window_id is not a window of this app. Use only ids from desktop_list_windows")},
      {"a window of a blocked app", "120,60",
       [&] {
         allWindows_ = R"({"data":[)" + win + "]}";
         windows_ =
             R"({"data":[{"id":"w1","app_name":"Keychain Access","pid":42,"bounds":{"x":0,"y":0,"width":900,"height":900}}]})";
       },
       refusal("blocked_app", "this window belongs to a blocked app")},
      {"a window that is not visible", "120,60",
       [&] {
         windows_ =
             R"({"data":[{"id":"w1","app_name":"Notes","pid":42,"visible":false,"bounds":{"x":100,"y":50,"width":400,"height":300}}]})";
       },
       refusal("tool_denied",
               "that window is not on screen; bring it up with desktop_app launch (activate) or "
               "desktop_focus_window, then list the windows again")},
      {"a window without bounds", "120,60",
       [&] { windows_ = R"({"data":[{"id":"w1","app_name":"Notes","pid":42}]})"; },
       refusal("tool_denied",
               "that window is not on screen; bring it up with desktop_app launch (activate) or "
               "desktop_focus_window, then list the windows again")},
      {"a window without a process", "120,60",
       [&] {
         windows_ =
             R"({"data":[{"id":"w1","app_name":"Notes","pid":0,"bounds":{"x":100,"y":50,"width":400,"height":300}}]})";
       },
       refusal("tool_denied",
               "that window is not on screen; bring it up with desktop_app launch (activate) or "
               "desktop_focus_window, then list the windows again")},
      {"the point probe fails", "120.25,60", [&] { pointFails_ = true; },
       refusal("engine_failed", "could not check what is on screen at 120.25,60")},
      {"a blocked app on top", "120,60",
       [&] { pointOwner_ = {.PID = 5, .Owner = "System Settings"}; },
       refusal("blocked_app", "a blocked app's window is on top at 120,60")},
      {"another app on top", "120,60", [&] { pointOwner_ = {.PID = 5, .Owner = "Safari"}; },
       refusal("tool_denied",
               "a window of Safari is on top at 120,60; act on a ref from desktop_snapshot "
               "instead")},
      {"no window at the point", "120,60", [&] { pointOwner_ = {}; },
       refusal("tool_denied",
               "another window is on top at 120,60; act on a ref from desktop_snapshot instead")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetService();
    cfg.PointAt = [this](double x, double y) -> base::Result<PointOwner> {
      std::lock_guard lk(hmu_);
      points_.push_back(fmtPoint(x, y));
      if (pointFails_) return base::Fail("unreadable window list");
      return pointOwner_;
    };
    {
      std::lock_guard lk(hmu_);
      pointFails_ = false;
      pointOwner_ = {.PID = 42, .Owner = "Notes"};
      windows_ = R"({"data":[)" + win + "]}";
      allWindows_.clear();
      points_.clear();
      c.setup();
    }
    notesEngine();
    EXPECT_EQ(
        call("desktop_mouse_click", R"({"app":"Notes","window_id":"w1","xy":")" + c.xy + R"("})"),
        c.want);
    // Nothing reaches the point unless the gate passed; the window is focused before the
    // probe looks at the point.
    bool passed = c.want == ok;
    EXPECT_EQ(callsOf("desktop_mouse_click").size(), passed ? 1u : 0u);
    if (passed) {
      EXPECT_EQ(physicalTools(),
                (std::vector<std::string>{"desktop_focus_window", "desktop_mouse_click"}));
      EXPECT_EQ(callsOf("desktop_focus_window").front().args,
                R"({"app":"Notes","window_id":"w1"})");
    }
  }
}

TEST_F(RealInputTest, AnActionTheBackgroundCouldNotDeliverIsRepeatedForReal) {
  allow();
  const std::string notDelivered =
      R"({"code":"ACTION_FAILED","details":{"cause":"background_chord"},"disposition":{"delivery":"not_delivered"}})";
  answer([&](const fakeCall& c) -> base::Result<toolResult> {
    if (c.tool == "desktop_list_apps") return textAnswer(R"({"data":{"apps":[]}})");
    if (c.tool == "desktop_snapshot")
      return textAnswer(R"({"data":{"snapshot_id":"s1","app":"Notes"}})");
    if (c.tool == "desktop_list_windows") return textAnswer(windows_);
    if (c.tool == "desktop_focus_window") {
      std::lock_guard lk(hmu_);
      front_ = {.PID = 42, .Name = "Notes"};
    }
    if (c.tool == "desktop_click" && !c.headed) return errorAnswer(notDelivered);
    return textAnswer(R"({"data":{"clicked":true}})");
  });
  ASSERT_EQ(call("desktop_snapshot", R"({"app":"Notes"})").substr(0, 10), R"({"ok":true)");
  EXPECT_EQ(
      call("desktop_click", R"({"ref_id":"@s1:e1"})"),
      R"({"ok":true,"content":[{"type":"text","text":"{\"data\":{\"clicked\":true}}"}],"via":"physical"})");
  EXPECT_EQ(physicalTools(), (std::vector<std::string>{"desktop_focus_window", "desktop_click"}));
  EXPECT_EQ(callsOf("desktop_focus_window").front().args, R"({"app":"Notes"})");
  EXPECT_EQ(activated(), std::vector<int64_t>{7}) << "Finder gets the front back";

  // With the physical grant off nothing real is started.
  ASSERT_TRUE(svc().SetGrant("physical", false));
  size_t started = starts().size();
  EXPECT_NE(call("desktop_click", R"({"ref_id":"@s1:e1"})").find(R"("error":"grant_needed")"),
            std::string::npos);
  EXPECT_EQ(starts().size(), started);
}

TEST_F(RealInputTest, ThePaste) {
  allow();
  // The engine finds no focused text field, so every paste is a real one.
  auto engineAnswers = [this](std::function<base::Result<toolResult>(const fakeCall&)> press) {
    answer([this, press](const fakeCall& c) -> base::Result<toolResult> {
      if (c.tool == "desktop_list_apps") return textAnswer(R"({"data":{"apps":[]}})");
      if (c.tool == "desktop_find") return textAnswer(R"({"data":{"matches":[]}})");
      if (c.tool == "desktop_list_windows") return textAnswer(windows_);
      if (c.tool == "desktop_focus_window") {
        std::lock_guard lk(hmu_);
        front_ = {.PID = 42, .Name = "Notes"};
      }
      if (c.tool == "desktop_press") return press(c);
      return textAnswer(R"({"data":{}})");
    });
  };
  auto pasted = [](std::string_view clipboard, int chars) {
    return R"({"ok":true,"content":[{"type":"text","text":"{\"version\":\"2.7\",\"ok\":true,\"command\":\"paste\",\"data\":{\"app\":\"Notes\",\"chars\":)" +
           std::to_string(chars) + R"(,\"clipboard\":\")" + std::string(clipboard) +
           R"(\",\"delivery\":\"unverified\"}}"}],"via":"physical"})";
  };
  auto pressOK = [](const fakeCall&) {
    return base::Result<toolResult>(textAnswer(R"({"data":{}})"));
  };
  auto reset = [&] {
    resetService();
    std::lock_guard lk(hmu_);
    front_ = {.PID = 7, .Name = "Finder", .Owners = {"Finder"}};
    activated_.clear();
    std::lock_guard lk2(clip_->mu);
    clip_->ops.clear();
    clip_->tooBig = false;
    clip_->count = 10;
  };
  auto ops = [&] {
    std::lock_guard lk(clip_->mu);
    return clip_->ops;
  };
  auto args = [](std::string_view text) {
    return R"({"app":"Notes","window_id":"w1","text":")" + std::string(text) + R"("})";
  };

  // Three Korean syllables with a tab: the real paste, counted in characters; the person's
  // clipboard is back afterwards and Finder has the front again.
  reset();
  engineAnswers(pressOK);
  size_t sleeps = clock2_.sleeps().size();
  EXPECT_EQ(call("desktop_paste", args("가\\t나다")), pasted("restored", 4));
  EXPECT_TRUE(callsOf("desktop_find").empty()) << "a text with a tab is never typed";
  EXPECT_EQ(callsOf("desktop_press").back().args,
            R"({"app":"Notes","combo":"cmd+v","window_id":"w1"})");
  EXPECT_EQ(ops(), (std::vector<std::string>{"save", "set", "change", "restore 11",
                                             "discard /app/clip-saved-1.json"}));
  EXPECT_EQ(clip_->text, "the person's copy");
  EXPECT_EQ(clock2_.sleeps().back(), 700ms);
  EXPECT_EQ(clock2_.sleeps().size() - sleeps, 1u);
  EXPECT_EQ(activated(), std::vector<int64_t>{7});

  reset();
  engineAnswers(pressOK);
  EXPECT_EQ(call("desktop_paste", args("가나다")), pasted("restored", 3));

  // The person copies while the key is pressed: their copy stays.
  reset();
  engineAnswers([this](const fakeCall&) {
    clip_->copy("copied by the person");
    return base::Result<toolResult>(textAnswer(R"({"data":{}})"));
  });
  EXPECT_EQ(call("desktop_paste", args("a\\tb")), pasted("changed", 3));
  EXPECT_EQ(clip_->text, "copied by the person");

  // The key fails: the clipboard is restored at once, without the settle wait.
  reset();
  engineAnswers([](const fakeCall&) {
    return base::Result<toolResult>(errorAnswer(R"({"code":"KEY_FAILED","message":"no"})"));
  });
  sleeps = clock2_.sleeps().size();
  EXPECT_EQ(
      call("desktop_paste", args("a\\tb")),
      R"({"ok":true,"content":[{"type":"text","text":"{\"error\":{\"code\":\"KEY_FAILED\",\"message\":\"no\"}}"}],"isError":true})");
  EXPECT_EQ(clock2_.sleeps().size(), sleeps);
  EXPECT_EQ(ops(), (std::vector<std::string>{"save", "set", "change", "restore 11",
                                             "discard /app/clip-saved-1.json"}));

  // A clipboard too large to keep: nothing is pasted, the clipboard is untouched, and the front
  // is given back.
  reset();
  engineAnswers(pressOK);
  clip_->tooBig = true;
  EXPECT_EQ(call("desktop_paste", args("a\\tb")),
            refusal("engine_failed",
                    "could not keep the current clipboard, so nothing was pasted (the clipboard "
                    "may be very large); type the text with desktop_type and headed instead"));
  EXPECT_EQ(ops(), std::vector<std::string>{"save"});
  EXPECT_TRUE(callsOf("desktop_press").empty());
  EXPECT_EQ(activated(), std::vector<int64_t>{7});

  // Someone copies between putting the text on the clipboard and the key.
  reset();
  engineAnswers(pressOK);
  auto realClip = clip_;
  struct copyingClipboard : fakeClipboard {
    base::Result<int64_t> Set(std::string_view t) override {
      auto n = fakeClipboard::Set(t);
      copy("between");
      return n;
    }
  };
  auto copying = std::make_shared<copyingClipboard>();
  cfg.Clipboard = copying;
  EXPECT_EQ(call("desktop_paste", args("a\\tb")),
            refusal("engine_failed",
                    "the clipboard changed while pasting (someone copied something), so nothing "
                    "was pasted. Try again"));
  EXPECT_EQ(copying->text, "between");
  EXPECT_EQ(copying->ops.back(), "discard /app/clip-saved-1.json");
  EXPECT_TRUE(callsOf("desktop_press").empty());
  cfg.Clipboard = realClip;

  // The size limit: exactly 1 MiB is pasted, one byte more is refused.
  for (auto [size, passes] :
       {std::pair{size_t{1} << 20, true}, std::pair{(size_t{1} << 20) + 1, false}}) {
    reset();
    engineAnswers(pressOK);
    std::string text(size, 'x');
    std::string got = call("desktop_paste", args(text));
    if (passes) {
      EXPECT_EQ(got, pasted("restored", 1 << 20));
    } else {
      EXPECT_EQ(got, refusal("tool_denied", "text is over 1MB; paste it in parts"));
    }
  }

  // Without a clipboard there is no real paste.
  reset();
  cfg.Clipboard = nullptr;
  EXPECT_EQ(call("desktop_paste", args("a\\tb")),
            refusal("tool_denied", "paste is not available in this build"));
}

}  // namespace
}  // namespace pelmora::desktop
