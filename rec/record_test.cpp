// The `windows` and `record` commands over the fake capture layer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"
#include "rec/cli.h"
#include "rec/commands.h"
#include "rec/fake_layer.h"
#include "rec/movie_probe.h"

namespace pelmora::rec {
namespace {

using std::chrono::milliseconds;

constexpr uint32_t kID = 7;
constexpr uint32_t kAbove = kListOnScreenAboveWindow | kListExcludeDesktopElements;
constexpr Rect kFrame{0, 0, 1280, 800};
constexpr int64_t kNow = 1'700'000'000'000;
const std::string kUsageText(kUsage);

std::string enc(const Json::Object& o) { return EncodeLine(o).value_or("<no JSON form>"); }

WindowListEntry onScreen(bool on = true) { return WindowListEntry{kFrame, 0, 1.0, on}; }

struct Outcome {
  int code = -1;
  int ended = 0;  // how often the command ended: once
  std::vector<Json::Object> lines;

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.at("event").text());
    return out;
  }
  const Json::Object& line(std::string_view event) const {
    for (const auto& l : lines) {
      if (l.at("event").text() == event) return l;
    }
    static const Json::Object none;
    ADD_FAILURE() << "no " << event << " line";
    return none;
  }
};

class CommandTest : public testing::Test {
 protected:
  CommandTest() : thread_([this] { loop_.Run(); }) {
    layer.content = ShareableContent{{fakeWindow(kID, "Docs — MARK", kFrame)}};
    layer.lists[{kAbove, kID}] = {std::vector<WindowListEntry>{}};
    layer.lists[{kListIncludingWindow, kID}] = {std::vector{onScreen()}};
    layer.screenList = {{{0, 0, 1920, 1080}, 1.0}};
    layer.frames = {kFrameComplete, kFrameIdle, kFrameComplete};
  }
  ~CommandTest() override {
    loop_.Quit();
    thread_.join();
  }

  // Runs the command on the calling thread.
  Outcome run(const std::vector<std::string>& args) {
    auto out = std::make_shared<Outcome>();
    auto mu = std::make_shared<std::mutex>();
    CommandEnv env{.layer = layer, .loop = loop_};
    env.emit = [out, mu](const Json::Object& o) {
      std::lock_guard lk(*mu);
      out->lines.push_back(o);
    };
    env.die = [out, mu](int code, std::string_view error, Json::Object extra) {
      extra.insert_or_assign("event", "error");
      extra.insert_or_assign("error", error);
      std::lock_guard lk(*mu);
      out->lines.push_back(std::move(extra));
      out->code = code;
      ++out->ended;
    };
    env.exit = [out, mu](int code) {
      std::lock_guard lk(*mu);
      out->code = code;
      ++out->ended;
    };
    env.screenGranted = [this] { return granted; };
    env.preflight = [] { return Json::Object{{"screen", "denied"}, {"pid", 1}}; };
    env.nowMs = [this] { return now(); };
    env.settle = milliseconds(1);
    env.finish_wait = finishWait;
    {
      std::lock_guard lk(runningMu);
      linesOf = out;
      linesMu = mu;
    }
    const int code = args.at(0) == "windows" ? listWindows(env) : record(args, env);
    std::lock_guard lk(*mu);
    EXPECT_EQ(code, out->code);
    EXPECT_EQ(out->ended, 1);
    return *out;
  }

  // Whether a line of the event has been printed by the running command.
  bool printed(std::string_view event) {
    std::shared_ptr<Outcome> lines;
    std::shared_ptr<std::mutex> mu;
    {
      std::lock_guard lk(runningMu);
      lines = linesOf;
      mu = linesMu;
    }
    if (!lines) return false;
    std::lock_guard lk(*mu);
    for (const auto& l : lines->lines) {
      if (l.at("event").text() == event) return true;
    }
    return false;
  }

  std::vector<std::string> recordArgs(std::vector<std::string> more = {}) {
    std::vector<std::string> a{"record", "--title", "MARK", "--seconds", "0.2", "--out", out()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::string out() const { return dir.Sub("movie.mp4"); }

  // The clock: the given readings in turn, then the last one again.
  int64_t now() {
    std::lock_guard lk(clockMu);
    if (readings.size() > 1) {
      const int64_t v = readings.front();
      readings.pop_front();
      return v;
    }
    return readings.front();
  }

  FakeLayer layer;
  testkit::TempDir dir;
  bool granted = true;
  base::Duration finishWait{};
  std::mutex clockMu;
  std::deque<int64_t> readings{kNow};

 private:
  MainLoop loop_;
  std::thread thread_;
  // The lines of the command running now, for another thread to look at.
  std::mutex runningMu;
  std::shared_ptr<Outcome> linesOf;
  std::shared_ptr<std::mutex> linesMu;
};

using RecordTest = CommandTest;
using ListWindowsTest = CommandTest;

TEST(RecordOptionsTest, UsageFailuresInTheOrderOfTheOptions) {
  const std::string bad = "bad --start-at";
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: the options are good
  };
  const Case cases[] = {
      {{"record"}, kUsageText},
      {{"record", "--seconds", "1", "--out", "o.mp4"}, kUsageText},
      {{"record", "--title", "", "--seconds", "1", "--out", "o.mp4"}, kUsageText},
      {{"record", "--seconds", "1", "--out", "o.mp4", "--title"}, kUsageText},
      {{"record", "--title", "M", "--out", "o.mp4"}, kUsageText},
      {{"record", "--title", "M", "--seconds", "0", "--out", "o.mp4"}, kUsageText},
      {{"record", "--title", "M", "--seconds", "-1", "--out", "o.mp4"}, kUsageText},
      {{"record", "--title", "M", "--seconds", "abc", "--out", "o.mp4"}, kUsageText},
      {{"record", "--title", "M", "--seconds", "inf", "--out", "o.mp4"}, kUsageText},
      {{"record", "--title", "M", "--seconds", "nan", "--out", "o.mp4"}, kUsageText},
      {{"record", "--title", "M", "--seconds", "1e999", "--out", "o.mp4"}, kUsageText},
      {{"record", "--title", "M", "--seconds", " 1", "--out", "o.mp4"}, kUsageText},
      {{"record", "--title", "M", "--seconds", "1s", "--out", "o.mp4"}, kUsageText},
      {{"record", "--title", "M", "--seconds", "++1", "--out", "o.mp4"}, kUsageText},
      {{"record", "--title", "M", "--seconds", "0x10", "--out", "o.mp4"}, kUsageText},
      {{"record", "--title", "M", "--seconds", "1"}, kUsageText},
      {{"record", "--title", "M", "--seconds", "1", "--out"}, kUsageText},
      // The frame rate comes before the start time, and only a number is checked for range.
      {{"record", "--title", "M", "--seconds", "1", "--out", "o", "--fps", "0", "--start-at", "x"},
       kUsageText},
      {{"record", "--title", "M", "--seconds", "1", "--out", "o", "--fps", "241"}, kUsageText},
      {{"record", "--title", "M", "--seconds", "1", "--out", "o", "--fps", "-60"}, kUsageText},
      {{"record", "--title", "M", "--seconds", "1", "--out", "o", "--start-at", ""}, bad},
      {{"record", "--title", "M", "--seconds", "1", "--out", "o", "--start-at", "12x"}, bad},
      {{"record", "--title", "M", "--seconds", "1", "--out", "o", "--start-at",
        std::to_string(std::numeric_limits<int64_t>::min() + 1499)},
       bad},
      {{"record", "--title", "M", "--seconds", "1", "--out", "o", "--start-at",
        "99999999999999999999"},
       bad},
      // A start time that is only a name of a flag is absent.
      {{"record", "--title", "M", "--seconds", "1", "--out", "o", "--start-at"}, ""},
  };
  for (const auto& c : cases) {
    auto o = readRecordOptions(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(o) << testing::PrintToString(c.args);
    } else {
      EXPECT_EQ(o ? "" : o.error(), c.error) << testing::PrintToString(c.args);
    }
  }
}

TEST(RecordOptionsTest, ValuesAndDefaults) {
  auto o = readRecordOptions({"record", "--raise", "--title", "--fps", "--seconds", "+2.5", "--out",
                              "--x", "--fps", "30", "--start-at", "-5"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->title, "--fps");  // values are taken as they are, even flags
  EXPECT_EQ(o->seconds, 2.5);
  EXPECT_EQ(o->out, "--x");
  // The first --fps is followed by "--seconds": no number, so the default.
  EXPECT_EQ(o->fps, 60);
  EXPECT_TRUE(o->raise);
  EXPECT_EQ(o->startAt, -5);

  o = readRecordOptions({"record", "--title", "T", "--seconds", "1e-3", "--out", "a", "--fps",
                         "240", "--start-at",
                         std::to_string(std::numeric_limits<int64_t>::min() + 1500)});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->seconds, 0.001);
  EXPECT_EQ(o->fps, 240);
  EXPECT_FALSE(o->raise);
  EXPECT_EQ(o->startAt, std::numeric_limits<int64_t>::min() + 1500);

  o = readRecordOptions({"record", "--title", "T", "--seconds", "1", "--out", "a", "--fps", ""});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->fps, 60);
  EXPECT_EQ(o->startAt, 0);
}

TEST_F(RecordTest, SavesTheWindowWithItsLinesInOrder) {
  Outcome r = run(recordArgs());
  ASSERT_EQ(r.code, 0) << enc(r.lines.back());
  EXPECT_EQ(r.events(),
            (std::vector<std::string>{"window", "rec_started", "stop", "stats", "saved"}));
  EXPECT_EQ(
      enc(r.line("window")),
      R"({"covered_pct":0,"event":"window","height":800,"on_screen":true,"raised":false,)"
      R"("record_from":1700000000000,"scale":1,"width":1280,"window":{"app":"com.google.Chrome",)"
      R"("covered_pct":0,"h":800,"id":7,"on_screen":true,"pid":100,"title":"Docs — MARK",)"
      R"("w":1280,"x":0,"y":0}})");
  EXPECT_EQ(enc(r.line("stop")), R"({"event":"stop","t":)" +
                                     std::to_string(r.line("stop").at("t").integer()) +
                                     R"(,"why":"seconds"})");
  const Json::Object& stats = r.line("stats");
  EXPECT_EQ(stats.at("complete").integer(), 2);
  EXPECT_EQ(stats.at("idle").integer(), 1);
  EXPECT_EQ(stats.at("appended").integer(), 2);
  EXPECT_EQ(stats.at("dropped").integer(), 0);
  // Two complete frames two frame intervals apart.
  EXPECT_EQ(stats.at("complete_fps").number(), 30);
  // The last picture is held up to the stop, so the movie spans the recording.
  EXPECT_GE(stats.at("span_s").number(), 0.2);
  const Json::Object& saved = r.line("saved");
  EXPECT_EQ(saved.at("path").text(), out());
  EXPECT_EQ(saved.at("bytes").integer(), static_cast<int64_t>(std::filesystem::file_size(out())));
  EXPECT_EQ(decodeErrors(out()), "");
  EXPECT_EQ(layer.count("stream 7 1280x800 1/60"), 1);
  EXPECT_EQ(layer.count("start"), 1);
  EXPECT_EQ(layer.count("stop"), 1);
  // No raise without --raise.
  EXPECT_EQ(layer.count("raise"), 0);
}

TEST_F(RecordTest, WithoutScreenRecordingNothingIsTouched) {
  granted = false;
  Outcome r = run(recordArgs());
  EXPECT_EQ(r.code, 4);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(enc(r.lines[0]),
            R"({"error":"screen_recording_off","event":"error","pid":1,"screen":"denied"})");
  EXPECT_TRUE(layer.calls().empty());
  EXPECT_FALSE(testkit::PathExists(dir.Sub("movie.mp4")));
}

TEST_F(ListWindowsTest, BrowserWindowsDescribedOrTheFailure) {
  layer.content = ShareableContent{{
      fakeWindow(kID, "Docs — MARK", kFrame),
      fakeWindow(8, "small", {0, 0, 200, 200}),
      fakeWindow(9, "Terminal", kFrame, std::nullopt),
      fakeWindow(10, std::nullopt, {5, 6, 300, 400}, "com.naver.Whale", 55),
  }};
  Outcome r = run({"windows"});
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(enc(r.lines[0]),
            R"({"event":"windows","windows":[{"app":"com.google.Chrome","covered_pct":0,"h":800,)"
            R"("id":7,"on_screen":true,"pid":100,"title":"Docs — MARK","w":1280,"x":0,"y":0},)"
            R"({"app":"com.naver.Whale","covered_pct":-1,"h":400,"id":10,"on_screen":false,)"
            R"("pid":55,"title":"","w":300,"x":5,"y":6}]})");

  layer.content = ShareableContent{};
  EXPECT_EQ(enc(run({"windows"}).lines.at(0)), R"({"event":"windows","windows":[]})");

  layer.content = std::unexpected(PlatformError{"x11", 7, "cannot open display :9"});
  r = run({"windows"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(enc(r.lines.at(0)), R"({"code":7,"detail":"cannot open display :9","domain":"x11",)"
                                R"("error":"capture_error","event":"error"})");

  granted = false;
  r = run({"windows"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(enc(r.lines.at(0)),
            R"({"error":"screen_recording_off","event":"error","pid":1,"screen":"denied"})");
}

TEST_F(RecordTest, TheContentQueryFails) {
  layer.content = std::unexpected(PlatformError{"pelmora-rec", 1, "cannot open display :9"});
  Outcome r = run(recordArgs());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(enc(r.lines.at(0)),
            R"({"code":1,"detail":"cannot open display :9",)"
            R"("domain":"pelmora-rec","error":"capture_error","event":"error"})");
}

TEST_F(RecordTest, ExactlyOneBrowserWindowMustHoldTheMarker) {
  struct Case {
    const char* name;
    std::vector<ShareableWindow> windows;
    std::string line;
  };
  const std::string notFound =
      R"({"count":0,"error":"window_not_found","event":"error","windows":[]})";
  const Case cases[] = {
      {"no windows", {}, notFound},
      {"another title", {fakeWindow(kID, "Docs", kFrame)}, notFound},
      {"case differs", {fakeWindow(kID, "Docs — mark", kFrame)}, notFound},
      {"no title", {fakeWindow(kID, std::nullopt, kFrame)}, notFound},
      {"not a browser", {fakeWindow(kID, "MARK", kFrame, "org.mozilla.firefox")}, notFound},
      {"too small", {fakeWindow(kID, "MARK", {0, 0, 200, 800})}, notFound},
      {"two",
       {fakeWindow(kID, "a MARK", kFrame), fakeWindow(8, "Docs", kFrame),
        fakeWindow(9, "MARK b", {10, 20, 300, 400}, "com.microsoft.edgemac", 9)},
       R"({"count":2,"error":"window_not_unique","event":"error","windows":[)"
       R"({"app":"com.google.Chrome","covered_pct":0,"h":800,"id":7,"on_screen":true,"pid":100,)"
       R"("title":"a MARK","w":1280,"x":0,"y":0},)"
       R"({"app":"com.microsoft.edgemac","covered_pct":-1,"h":400,"id":9,"on_screen":false,)"
       R"("pid":9,"title":"MARK b","w":300,"x":10,"y":20}]})"},
  };
  for (const auto& c : cases) {
    layer.content = ShareableContent{c.windows};
    Outcome r = run(recordArgs());
    EXPECT_EQ(r.code, 2) << c.name;
    ASSERT_EQ(r.lines.size(), 1u) << c.name;
    EXPECT_EQ(enc(r.lines[0]), c.line) << c.name;
  }
  EXPECT_EQ(layer.count("stream"), 0);
}

TEST_F(RecordTest, HiddenAbove94PercentOrOffScreen) {
  // A frame of 500 x 300 points: its 1,500 sample points lie 10 points apart.
  const Rect frame{0, 0, 500, 300};
  layer.content = ShareableContent{{fakeWindow(kID, "MARK", frame)}};
  auto cover = [](double lastColumnRows) {
    // 47 whole columns and a part of the 48th.
    return std::vector{WindowListEntry{Rect{0, 0, 470, 300}, 0, 1.0, true},
                       WindowListEntry{Rect{470, 0, 10, lastColumnRows}, 0, 1.0, true}};
  };
  struct Case {
    const char* name;
    FakeLayer::List above;
    bool on;
    int code;
  };
  const Case cases[] = {
      {"1,424 points: 94", cover(140), true, 0},
      {"1,425 points: 95", cover(150), true, 5},
      {"not measurable", std::nullopt, true, 0},
      {"off screen", std::vector<WindowListEntry>{}, false, 5},
  };
  for (const auto& c : cases) {
    layer.lists[{kAbove, kID}] = {c.above};
    layer.lists[{kListIncludingWindow, kID}] = {std::vector{onScreen(c.on)}};
    Outcome r = run(recordArgs());
    EXPECT_EQ(r.code, c.code) << c.name;
    if (c.code == 5) {
      const std::string pct = c.on ? "95" : "0";
      const std::string on = c.on ? "true" : "false";
      EXPECT_EQ(enc(r.lines.at(0)),
                R"({"covered_pct":)" + pct + R"(,"error":"window_hidden","event":"error",)" +
                    R"("on_screen":)" + on +
                    R"(,"raised":false,"window":{"app":"com.google.Chrome",)" +
                    R"("covered_pct":)" + pct + R"(,"h":300,"id":7,"on_screen":)" + on +
                    R"(,"pid":100,"title":"MARK","w":500,"x":0,"y":0}})")
          << c.name;
    } else {
      EXPECT_EQ(r.line("window").at("covered_pct").integer(), c.above ? 94 : -1) << c.name;
    }
  }
}

TEST_F(RecordTest, RaisesTheWindowBeforeMeasuring) {
  layer.appWindows[100] = std::vector<AXWindow>{{3, "Other"}, {kID, "Docs — MARK"}};
  Outcome r = run(recordArgs({"--raise"}));
  ASSERT_EQ(r.code, 0);
  EXPECT_TRUE(r.line("window").at("raised").boolean());
  const auto calls = layer.calls();
  const std::vector<std::string> first(calls.begin(), calls.begin() + 7);
  EXPECT_EQ(first, (std::vector<std::string>{"ax", "windows 100", "unminimize 7", "raise 7",
                                             "activate 7", "list 18 7", "list 8 7"}));
}

TEST_F(RecordTest, StartTimeAndTheSecondRaise) {
  layer.appWindows[100] = std::vector<AXWindow>{{kID, "Docs — MARK"}};
  struct Case {
    const char* name;
    std::vector<std::string> more;
    std::vector<int64_t> clock;  // readings: record_from, then the planned wait
    int64_t recordFrom;
    int raises;
  };
  const Case cases[] = {
      {"no start time", {"--raise"}, {kNow}, kNow, 1},
      {"in the past", {"--raise", "--start-at", std::to_string(kNow - 60'000)}, {kNow}, kNow, 1},
      {"less than the lead ahead",
       {"--raise", "--start-at", std::to_string(kNow + 1499)},
       {kNow},
       kNow,
       1},
      // 5 s ahead: recording from 3.5 s ahead; the clock then says 1001 ms are left.
      {"a wait above a second",
       {"--raise", "--start-at", std::to_string(kNow + 5000)},
       {kNow, kNow + 2499},
       kNow + 3500,
       2},
      {"a wait of exactly a second",
       {"--raise", "--start-at", std::to_string(kNow + 5000)},
       {kNow, kNow + 2500},
       kNow + 3500,
       1},
      {"no --raise",
       {"--start-at", std::to_string(kNow + 5000)},
       {kNow, kNow + 2499},
       kNow + 3500,
       0},
  };
  for (const auto& c : cases) {
    layer.appWindows[100] = std::vector<AXWindow>{{kID, "Docs — MARK"}};
    {
      std::lock_guard lk(clockMu);
      readings.assign(c.clock.begin(), c.clock.end());
    }
    const int before = layer.count("raise");
    Outcome r = run(recordArgs(c.more));
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.line("window").at("record_from").integer(), c.recordFrom) << c.name;
    EXPECT_EQ(layer.count("raise") - before, c.raises) << c.name;
  }
}

TEST_F(RecordTest, TheSecondRaiseFindsTheWindowCovered) {
  layer.appWindows[100] = std::vector<AXWindow>{{kID, "Docs — MARK"}};
  layer.lists[{kAbove, kID}] = {std::vector<WindowListEntry>{},
                                std::vector{WindowListEntry{Rect{0, 0, 2000, 2000}, 0, 1, true}}};
  readings = {kNow, kNow + 2499};
  Outcome r = run(recordArgs({"--raise", "--start-at", std::to_string(kNow + 5000)}));
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.events(), (std::vector<std::string>{"window", "error"}));
  const Json::Object& e = r.lines.back();
  EXPECT_EQ(e.at("error").text(), "window_hidden");
  EXPECT_EQ(e.at("covered_pct").integer(), 100);
  EXPECT_TRUE(e.at("raised").boolean());
  EXPECT_EQ(e.at("window").object().at("covered_pct").integer(), 100);
  EXPECT_EQ(layer.count("stream"), 0);
}

TEST_F(RecordTest, AnInterruptDuringTheStartWait) {
  readings = {kNow, kNow + 1};  // a wait of an hour, less the lead
  Outcome r;
  std::thread cmd([&] { r = run(recordArgs({"--start-at", std::to_string(kNow + 3'600'000)})); });
  ASSERT_TRUE(testkit::Eventually([&] { return printed("window"); }));
  ::kill(::getpid(), SIGINT);
  cmd.join();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.events(), (std::vector<std::string>{"window", "error"}));
  EXPECT_EQ(enc(r.lines.back()), R"({"error":"stopped_before_start","event":"error"})");
  EXPECT_EQ(layer.count("stream"), 0);
}

TEST_F(RecordTest, AnInterruptDuringTheCaptureStillSaves) {
  Outcome r;
  std::thread cmd([&] { r = run(recordArgs({"--seconds", "3600"})); });
  ASSERT_TRUE(testkit::Eventually([&] { return printed("rec_started"); }));
  ::kill(::getpid(), SIGINT);
  cmd.join();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.events(),
            (std::vector<std::string>{"window", "rec_started", "stop", "stats", "saved"}));
  EXPECT_EQ(r.line("stop").at("why").text(), "signal 2");
}

TEST_F(RecordTest, OneCompleteFrameHasASpanButNoRate) {
  layer.frames = {kFrameIdle, kFrameComplete, kFrameIdle};
  Outcome r = run(recordArgs());
  ASSERT_EQ(r.code, 0);
  const Json::Object& stats = r.line("stats");
  EXPECT_FALSE(stats.contains("complete_fps"));
  EXPECT_TRUE(stats.contains("span_s"));
  EXPECT_EQ(stats.at("appended").integer(), 1);
}

TEST_F(RecordTest, NoCompleteFrameFailsTheRecording) {
  layer.frames = {kFrameIdle, kFrameSuspended, kFrameBlank, std::nullopt};
  Outcome r = run(recordArgs());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.events(),
            (std::vector<std::string>{"window", "rec_started", "stop", "stats", "error"}));
  EXPECT_EQ(enc(r.line("stats")), R"({"appended":0,"blank":1,"complete":0,"dropped":0,)"
                                  R"("event":"stats","idle":1,"other":1,"suspended":1})");
  EXPECT_EQ(enc(r.lines.back()),
            R"({"detail":"no frames","error":"record_failed","event":"error"})");
  EXPECT_FALSE(testkit::PathExists(out()));
}

TEST_F(RecordTest, FailuresOfTheStream) {
  const PlatformError err{"pelmora-rec", 1, "the window is gone"};
  const std::string line = R"({"code":1,"detail":"the window is gone","domain":"pelmora-rec",)"
                           R"("error":"capture_error","event":"error"})";
  struct Case {
    const char* name;
    std::optional<PlatformError> FakeLayer::*step;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"making", &FakeLayer::makeStreamError, {"window", "error"}},
      {"adding the output", &FakeLayer::addOutputError, {"window", "error"}},
      {"starting", &FakeLayer::startError, {"window", "error"}},
      {"stopping", &FakeLayer::stopError, {"window", "rec_started", "stop", "error"}},
  };
  for (const auto& c : cases) {
    FakeLayer& l = layer;
    l.makeStreamError = l.addOutputError = l.startError = l.stopError = std::nullopt;
    l.*(c.step) = err;
    Outcome r = run(recordArgs());
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.events(), c.events) << c.name;
    EXPECT_EQ(enc(r.lines.back()), line) << c.name;
  }
}

// The output path is cleared of a file or a link only: a folder there stays with everything
// in it, and making the writer fails.
TEST_F(RecordTest, TheOutputPathIsNeverAFolderRemoved) {
  testkit::WriteText(dir.Sub("movie.mp4/keep.txt"), "precious");
  Outcome r = run(recordArgs());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(enc(r.lines.back()), R"({"code":17,"detail":"File exists","domain":"posix",)"
                                 R"("error":"capture_error","event":"error"})");
  EXPECT_EQ(testkit::ReadText(dir.Sub("movie.mp4/keep.txt")), "precious");

  // A link is removed, not followed; an old file is replaced; missing folders are made.
  testkit::WriteText(dir.Sub("target.txt"), "kept");
  testkit::MakeSymlink(dir.Sub("target.txt"), dir.Sub("link.mp4"));
  r = run({"record", "--title", "MARK", "--seconds", "0.1", "--out", dir.Sub("link.mp4")});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(testkit::ReadText(dir.Sub("target.txt")), "kept");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.Sub("link.mp4")));

  testkit::WriteText(dir.Sub("a/b/old.mp4"), "old");
  r = run({"record", "--title", "MARK", "--seconds", "0.1", "--out", dir.Sub("a/b/old.mp4")});
  EXPECT_EQ(r.code, 0);
  EXPECT_GT(std::filesystem::file_size(dir.Sub("a/b/old.mp4")), 3u);
  r = run({"record", "--title", "MARK", "--seconds", "0.1", "--out", dir.Sub("new/c/d.mp4")});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(testkit::PathExists(dir.Sub("new/c/d.mp4")));
}

// Another recording to the same path (or anybody else) took the path while this one recorded:
// this recording's movie is gone and must not be reported as saved, and what is at the path now
// is left alone.
TEST_F(RecordTest, AMovieRemovedOrReplacedWhileRecordingIsNotSaved) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> take;
    std::optional<std::string> left;  // what the path holds afterwards
  };
  const Case cases[] = {
      {"replaced",
       [](const std::string& path) {
         std::filesystem::remove(path);
         testkit::WriteText(path, "the other recording");
       },
       "the other recording"},
      {"removed", [](const std::string& path) { std::filesystem::remove(path); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    layer.onStopInQueue = [&] { c.take(out()); };
    Outcome r = run(recordArgs());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.events(),
              (std::vector<std::string>{"window", "rec_started", "stop", "stats", "error"}));
    EXPECT_EQ(
        enc(r.lines.back()),
        enc({{"event", "error"},
             {"error", "record_failed"},
             {"detail", "the movie at " + out() + " was removed or replaced while recording"}}));
    if (c.left) {
      EXPECT_EQ(testkit::ReadText(out()), *c.left);
    } else {
      EXPECT_FALSE(testkit::PathExists(out()));
    }
  }
}

TEST_F(RecordTest, AStreamStoppingOnItsOwnOnlyAddsALine) {
  layer.stopWithError = PlatformError{"pelmora-rec", 1, "the captured window was closed"};
  Outcome r = run(recordArgs());
  EXPECT_EQ(r.code, 0);
  // The line comes whenever the stream stops, after the capture was set up.
  std::vector<std::string> events = r.events();
  auto at = std::find(events.begin(), events.end(), "stream_stopped");
  ASSERT_NE(at, events.end());
  EXPECT_GT(at - events.begin(), 0);
  events.erase(at);
  EXPECT_EQ(events, (std::vector<std::string>{"window", "rec_started", "stop", "stats", "saved"}));
  EXPECT_EQ(enc(r.line("stream_stopped")),
            R"({"error":"the captured window was closed","event":"stream_stopped"})");
}

TEST_F(RecordTest, AWriterThatDoesNotFinishInTime) {
  // The frames queue is busy past the finish wait, so the writer cannot even begin finishing.
  layer.onStopInQueue = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  finishWait = std::chrono::nanoseconds(1);
  Outcome r = run(recordArgs());
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.events(),
            (std::vector<std::string>{"window", "rec_started", "stop", "stats", "error"}));
  EXPECT_EQ(enc(r.lines.back()), R"({"error":"finish_timeout","event":"error"})");
}

TEST_F(RecordTest, FrameRateScaleAndSize) {
  struct Case {
    const char* name;
    std::vector<std::string> more;
    Rect frame;
    double scale;
    std::string stream;
    std::string window;  // width, height and scale of the window line
  };
  const Case cases[] = {
      {"--fps 30", {"--fps", "30"}, kFrame, 1.0, "stream 7 1280x800 1/30", "1280x800 1"},
      {"--fps abc", {"--fps", "abc"}, kFrame, 1.0, "stream 7 1280x800 1/60", "1280x800 1"},
      {"two pixels a point", {}, kFrame, 2.0, "stream 7 2560x1600 1/60", "2560x1600 2"},
      {"a scale of 0 is 1", {}, kFrame, 0.0, "stream 7 1280x800 1/60", "1280x800 1"},
      {"odd sides", {}, {0, 0, 1281.7, 801.2}, 1.0, "stream 7 1280x800 1/60", "1280x800 1"},
      {"fitted", {}, {0, 0, 5120, 2830}, 1.0, "stream 7 4096x2264 1/60", "4096x2264 1"},
  };
  for (const auto& c : cases) {
    layer.content = ShareableContent{{fakeWindow(kID, "MARK", c.frame)}};
    layer.screenList = {{{0, 0, 6000, 6000}, c.scale}};
    Outcome r = run(recordArgs(c.more));
    ASSERT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(layer.calls().at(layer.calls().size() - 3), c.stream) << c.name;
    const Json::Object& w = r.line("window");
    std::ostringstream got;
    got << w.at("width").integer() << "x" << w.at("height").integer() << " "
        << w.at("scale").number();
    EXPECT_EQ(got.str(), c.window) << c.name;
  }
}

}  // namespace
}  // namespace pelmora::rec
