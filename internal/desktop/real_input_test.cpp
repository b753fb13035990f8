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
      if (c.tool == "desktop_list_windows") return textAnswer(windows_);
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
  int frontLooks_ = 0;              // guarded by hmu_
  int idleLooks_ = 0;               // guarded by hmu_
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

}  // namespace
}  // namespace pelmora::desktop
