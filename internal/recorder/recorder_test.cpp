#include "internal/recorder/recorder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <future>
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/rec_standin.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::recorder {
namespace {

using namespace std::chrono_literals;
using desktop::recordArgs;
using desktop::recordOutcome;
using testkit::EngineLine;
using testkit::EngineSignalAnswer;
using testkit::RecScenario;
namespace recline = testkit::recline;

// 2026-03-04 05:06:07.890 UTC; the tests run with TZ=UTC, so file names are known.
constexpr int64_t kNow = 1772600767890;
constexpr std::string_view kMarker = "__rec_demo-1";

std::string jsonText(std::string_view s) { return base::json::Encode(std::string(s)); }

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    helper = testkit::RecStandIn::Install(tmp.Sub("bin"));
    cfg.Locate = [h = helper]() -> base::Result<std::string> { return h; };
    cfg.Dir = tmp.Sub("home/Movies/Pelmora");
    cfg.Env = {rec.EnvEntry()};
    cfg.Now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(now.load()));
    };
    cfg.Log = [this](std::string_view line) {
      std::lock_guard lk(logMu);
      logged.emplace_back(line);
    };
  }

  Recorder& make() {
    r = New(cfg);
    return *r;
  }

  recordOutcome call(const recordArgs& args, const base::Context& ctx = {}) {
    return r->Record(ctx, args);
  }

  recordOutcome startRec(double seconds = 5) {
    return call({{"action", R"("start")"},
                 {"marker", jsonText(kMarker)},
                 {"seconds", fmt::format("{}", seconds)}});
  }

  recordOutcome status(const std::string& id, std::string_view wait = {}) {
    recordArgs a{{"action", R"("status")"}, {"id", jsonText(id)}};
    if (!wait.empty()) a["wait_ms"] = std::string(wait);
    return call(a);
  }

  recordOutcome stop(const std::string& id) {
    return call({{"action", R"("stop")"}, {"id", jsonText(id)}});
  }

  std::vector<std::string> logs() {
    std::lock_guard lk(logMu);
    return logged;
  }

  std::string file(std::string_view name) const { return cfg.Dir + "/" + std::string(name); }

  testkit::ScopedEnv tz{"TZ", "UTC"};
  testkit::TempDir tmp;
  testkit::RecStandIn rec{tmp.Sub("standins")};
  std::string helper;
  std::atomic<int64_t> now{kNow};
  Config cfg;
  std::mutex logMu;
  std::vector<std::string> logged;
  std::shared_ptr<Recorder> r;
};

std::string idOf(const recordOutcome& out) {
  auto doc = base::json::Document::Parse(out.text);
  if (!doc) return {};
  auto id = doc->Root().Member("id");
  return id ? std::string(id->StringOrEmpty()) : std::string();
}

// A helper that finds the window at once, records and, on SIGINT, stops and saves the file.
RecScenario recordsUntilInterrupted(std::string_view path = "/x.mp4") {
  return RecScenario{
      .lines = {{.out = recline::Window("Demo __rec_demo-1", "com.google.Chrome", 1280, 800,
                                        kNow + 500, 0, true)},
                {.out = recline::RecStarted(kNow + 510)}},
      .hang = true,
      .on_sigint = EngineSignalAnswer{.lines = {{.out = recline::Stop(kNow + 2000, "signal 2")},
                                                {.out = recline::Stats(45, 3, 0, 1.5, 29.95)},
                                                {.out = recline::Saved(kNow + 2100, path, 123456)}},
                                      .exit_code = 0}};
}

TEST_F(RecorderTest, RefusesBadArgumentsWithTheirMessages) {
  make();
  const std::string nowMs = std::to_string(kNow);
  auto start = [&](std::string marker, std::string seconds, std::string startAt = {}) {
    recordArgs a{{"action", R"("start")"}, {"marker", marker}, {"seconds", seconds}};
    if (!startAt.empty()) a["start_at"] = startAt;
    return a;
  };
  const std::string kMarkerMsg =
      "marker must start with __rec_ and use only letters, digits, _ and -, up to 80 "
      "characters (it marks the window title)";
  const std::string kRange =
      "start_at must be within -10 s to +60 s of now (by this computer's clock). Pass the same "
      "value as startAt in chrome_demo_cursor";
  struct Case {
    const char* what;
    recordArgs args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no action", {}, "action must be start, status or stop"},
      {"action not text", {{"action", "1"}}, "action must be start, status or stop"},
      {"other action", {{"action", R"("pause")"}}, "action must be start, status or stop"},
      {"status without id",
       {{"action", R"("status")"}},
       "id must be the rec-… id that start returned"},
      {"stop with a bad id",
       {{"action", R"("stop")"}, {"id", R"("rec-ABC")"}},
       "id must be the rec-… id that start returned"},
      {"id too long",
       {{"action", R"("status")"}, {"id", jsonText("rec-" + std::string(41, 'a'))}},
       "id must be the rec-… id that start returned"},
      {"wait over 45000",
       {{"action", R"("status")"}, {"id", R"("rec-abc")"}, {"wait_ms", "45001"}},
       "wait_ms must be 0 to 45000"},
      {"negative wait",
       {{"action", R"("status")"}, {"id", R"("rec-abc")"}, {"wait_ms", "-1"}},
       "wait_ms must be 0 to 45000"},
      {"wait as text",
       {{"action", R"("status")"}, {"id", R"("rec-abc")"}, {"wait_ms", R"("5")"}},
       "wait_ms must be 0 to 45000"},
      {"marker of 75 allowed characters", start(jsonText("__rec_" + std::string(75, 'a')), "5"),
       kMarkerMsg},
      {"marker without the prefix", start(R"("rec_abc")", "5"), kMarkerMsg},
      {"marker with a blank inside", start(R"("__rec_a b")", "5"), kMarkerMsg},
      {"marker missing", {{"action", R"("start")"}, {"seconds", "5"}}, kMarkerMsg},
      {"seconds 0.5", start(jsonText(kMarker), "0.5"), "seconds must be 1 to 600"},
      {"seconds 600.5", start(jsonText(kMarker), "600.5"), "seconds must be 1 to 600"},
      {"seconds as text", start(jsonText(kMarker), R"("5")"), "seconds must be 1 to 600"},
      {"start_at 1.5", start(jsonText(kMarker), "5", "1.5"),
       "start_at must be an integer in epoch ms"},
      {"start_at as text", start(jsonText(kMarker), "5", jsonText(nowMs)),
       "start_at must be an integer in epoch ms"},
      {"start_at 1 ms too early", start(jsonText(kMarker), "5", std::to_string(kNow - 10001)),
       kRange},
      {"start_at 1 ms too late", start(jsonText(kMarker), "5", std::to_string(kNow + 60001)),
       kRange},
      {"start_at far beyond", start(jsonText(kMarker), "5", "1e300"), kRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recordOutcome out = call(c.args);
    EXPECT_EQ(out.text, fmt::format(R"({{"error":"bad_args","message":{}}})", jsonText(c.message)));
    EXPECT_TRUE(out.isError);
    EXPECT_FALSE(out.screenOff);
  }
  EXPECT_TRUE(rec.Calls().empty());
}

// What reaches the helper: the trimmed marker, the length as its shortest text, the output
// path, --raise always and --start-at only when asked.
TEST_F(RecorderTest, PassesTheArgumentsToTheHelper) {
  make();
  struct Case {
    const char* what;
    std::string marker;
    std::string seconds;
    std::string startAt;
    std::vector<std::string> tail;  // after --raise
    std::string startAtAnswer;
  };
  const std::vector<Case> cases = {
      {"a fraction", R"("  __rec_demo-1  ")", "1.5", "", {}, "null"},
      {"the longest", R"("__rec_)" + std::string(74, 'Z') + R"(")", "600", "", {}, "null"},
      {"start 10 s ago",
       jsonText(kMarker),
       "1",
       std::to_string(kNow - 10000),
       {"--start-at", std::to_string(kNow - 10000)},
       std::to_string(kNow - 10000)},
      {"start in 60 s",
       jsonText(kMarker),
       "2.25",
       std::to_string(kNow + 60000),
       {"--start-at", std::to_string(kNow + 60000)},
       std::to_string(kNow + 60000)},
  };
  rec.Play({.lines = {{.out = recline::Window("t", "a", 640, 400, kNow)},
                      {.out = recline::Saved(kNow + 1, "/x", 1)}}});
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    recordArgs a{{"action", R"("start")"}, {"marker", c.marker}, {"seconds", c.seconds}};
    if (!c.startAt.empty()) a["start_at"] = c.startAt;
    recordOutcome out = call(a);
    ASSERT_FALSE(out.isError) << out.text;
    ASSERT_TRUE(rec.WaitForCalls(i + 1));
    std::string marker(base::text::TrimSpace(*base::json::Decode<std::string>(c.marker)));
    std::vector<std::string> want = {"record",  "--title", marker, "--seconds",
                                     c.seconds, "--out",   "",     "--raise"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    auto got = rec.Calls()[i].args;
    ASSERT_EQ(got.size(), want.size());
    want[6] = got[6];
    EXPECT_EQ(got, want);
    EXPECT_NE(out.text.find(R"("start_at":)" + c.startAtAnswer + ","), std::string::npos)
        << out.text;
    // Each waits for its end, so the next is not refused as busy.
    EXPECT_FALSE(status(idOf(out), "45000").isError);
  }
  // The first took the plain name of this second, the others the numbered ones.
  std::vector<std::string> files;
  for (const auto& c : rec.Calls()) files.push_back(c.args[6]);
  EXPECT_EQ(files, (std::vector<std::string>{
                       file("rec-20260304-050607.mp4"), file("rec-20260304-050607-2.mp4"),
                       file("rec-20260304-050607-3.mp4"), file("rec-20260304-050607-4.mp4")}));
}

// A whole recording: start answers once the window is found, status follows it, stop makes
// the helper save, and the views carry every fact in their order.
TEST_F(RecorderTest, StartStatusAndStopOfARecording) {
  make();
  rec.Play(recordsUntilInterrupted("/home/Movies/Pelmora/a.mp4"));
  recordOutcome started = startRec(5);
  ASSERT_FALSE(started.isError) << started.text;
  std::string id = idOf(started);
  EXPECT_TRUE(RE2::FullMatch(id, "rec-[0-9a-z]+[0-9a-f]{4}")) << id;
  EXPECT_EQ(id.substr(0, id.size() - 4), "rec-mmbkqa36");
  const std::string f = jsonText(file("rec-20260304-050607.mp4"));
  // The state may already have moved on to "recording".
  EXPECT_EQ(
      started.text.substr(0, started.text.find(R"(,"file")")),
      fmt::format(R"({{"id":"{}","state":"{}")", id,
                  started.text.find(R"("state":"waiting")") != std::string::npos ? "waiting"
                                                                                 : "recording"));
  EXPECT_EQ(started.text.substr(started.text.find(R"(,"file")")),
            fmt::format(R"(,"file":{},"seconds":5,"start_at":null,"record_from":{},)"
                        R"("window":{{"title":"Demo __rec_demo-1","app":"com.google.Chrome",)"
                        R"("x":10,"y":20,"w":640,"h":400}},"width":1280,"height":800,)"
                        R"("covered_pct":0,"raised":true}})",
                        f, kNow + 500));
  EXPECT_TRUE(r->Busy());

  ASSERT_TRUE(testkit::Eventually(
      [&] { return status(id).text.find(R"("state":"recording")") != std::string::npos; }));
  EXPECT_EQ(status(id, "0").text,
            fmt::format(R"({{"id":"{}","state":"recording","file":{},"seconds":5,)"
                        R"("start_at":null,"width":1280,"height":800,"started_at":{}}})",
                        id, f, kNow + 510));

  recordOutcome stopped = stop(id);
  EXPECT_FALSE(stopped.isError);
  EXPECT_EQ(stopped.text,
            fmt::format(R"({{"id":"{}","state":"done","file":{},"seconds":5,"start_at":null,)"
                        R"("width":1280,"height":800,"started_at":{},"ended_at":{},)"
                        R"("bytes":123456,"video_seconds":1.5,"fps":29.95,"frames":45,)"
                        R"("idle":3,"dropped":0}})",
                        id, f, kNow + 510, kNow + 2100));
  EXPECT_FALSE(r->Busy());
  EXPECT_EQ(status(id).text, stopped.text);
  EXPECT_EQ(stop(id).text, stopped.text);  // a second stop only answers
  EXPECT_TRUE(logs().empty());
}

// How the helper's end becomes the answer of start: its exit code names the error unless it
// reported a code of its own; standard error gives the detail when nothing else does.
TEST_F(RecorderTest, MapsTheHelpersEndToTheAnswer) {
  struct Case {
    const char* what;
    std::vector<EngineLine> lines;
    int exit = 0;
    std::string answer;  // the error object of start
    std::string code;    // in the log line
  };
  const std::string windows =
      R"({"count":2,"error":"window_not_unique","event":"error","t":1,"windows":[)"
      R"({"app":"com.google.Chrome","title":"a"},{"app":"com.google.Chrome","title":"b"},)"
      R"({"app":"x","title":"c"},{"app":"x","title":"d"},{"app":"x","title":"e"},)"
      R"({"app":"x","title":"f"}]})";
  const std::vector<Case> cases = {
      {"exit 2 without a line", {}, 2, R"({"error":"window_not_found"})", "window_not_found"},
      {"window_not_found with its count",
       {{.out = R"({"count":0,"error":"window_not_found","event":"error","t":1,"windows":[]})"}},
       2,
       R"({"count":0,"error":"window_not_found"})",
       "window_not_found"},
      {"window_not_unique stays",
       {{.out = windows}},
       2,
       R"({"count":2,"error":"window_not_unique","windows":[{"app":"com.google.Chrome",)"
       R"("title":"a"},{"app":"com.google.Chrome","title":"b"},{"app":"x","title":"c"},)"
       R"({"app":"x","title":"d"},{"app":"x","title":"e"}]})",
       "window_not_unique"},
      {"capture_error becomes record_failed",
       {{.out = recline::Error("capture_error", "writer: no space")}},
       1,
       R"({"detail":"writer: no space","error":"record_failed"})",
       "record_failed"},
      {"capture_error with exit 3",
       {{.out = recline::Error("capture_error")}},
       3,
       R"({"error":"finish_timeout"})",
       "finish_timeout"},
      {"window_hidden",
       {{.out = R"({"covered_pct":100,"error":"window_hidden","event":"error","on_screen":true,)"
                R"("raised":false,"t":1})"}},
       5,
       R"({"covered_pct":100,"error":"window_hidden","on_screen":true,"raised":false})",
       "window_hidden"},
      {"raised only for window_hidden",
       {{.out = R"({"error":"stopped_before_start","event":"error","raised":true,"t":1})"}},
       1,
       R"({"error":"stopped_before_start"})",
       "stopped_before_start"},
      {"exit 5 alone", {}, 5, R"({"error":"window_hidden"})", "window_hidden"},
      {"an unknown exit code with standard error",
       {{.err = "  fatal: something broke\n"}},
       70,
       R"({"detail":"fatal: something broke","error":"record_failed"})",
       "record_failed"},
      {"an error line and exit 0",
       {{.out = recline::Error("odd_failure")}},
       0,
       R"({"error":"odd_failure"})",
       "odd_failure"},
      {"a long detail is cut to 300 bytes",
       {{.out = recline::Error("capture_error", std::string(299, 'x') + "é")}},
       1,
       R"({"detail":")" + std::string(299, 'x') + R"(","error":"record_failed"})",
       "record_failed"},
  };
  make();
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    rec.Play({.lines = c.lines, .exit_code = c.exit, .times = 1});
    recordOutcome out = startRec();
    EXPECT_EQ(out.text, c.answer);
    EXPECT_TRUE(out.isError);
    EXPECT_FALSE(out.screenOff);
    ASSERT_TRUE(rec.WaitForCalls(i + 1));
    auto l = logs();
    ASSERT_EQ(l.size(), i + 1);
    EXPECT_TRUE(RE2::FullMatch(
        l.back(), fmt::format("녹화 rec-[0-9a-z]+ 실패: {} \\(끝 코드 {}\\)", c.code, c.exit)))
        << l.back();
    EXPECT_FALSE(r->Busy());
  }
}

TEST_F(RecorderTest, ScreenRecordingOffIsItsOwnAnswer) {
  make();
  rec.Play({.lines = {{.out = recline::Error("screen_recording_off")}}, .exit_code = 4});
  recordOutcome out = startRec();
  EXPECT_EQ(out.text, "");
  EXPECT_FALSE(out.isError);
  EXPECT_TRUE(out.screenOff);
}

TEST_F(RecorderTest, AHelperThatNeverFindsTheWindowIsKilled) {
  cfg.ArmTimeout = 300ms;
  make();
  rec.Play({.lines = {{.err = "looking"}}, .hang = true, .ignore_sigint = true});
  recordOutcome out = startRec();
  EXPECT_EQ(out.text,
            R"({"detail":"the recording helper did not report finding the window in time",)"
            R"("error":"record_failed"})");
  EXPECT_TRUE(out.isError);
  // Killed (a signal ended it) and reaped, even when it was still starting up.
  for (const auto& c : rec.Calls()) EXPECT_NE(::kill(c.pid, 0), 0);
  EXPECT_FALSE(r->Busy());
  auto l = logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("실패: record_failed (끝 코드 -1)"), std::string::npos) << l[0];
}

TEST_F(RecorderTest, OneRecordingAtATime) {
  make();
  rec.Play(recordsUntilInterrupted());
  recordOutcome first = startRec();
  ASSERT_FALSE(first.isError);
  recordOutcome second = startRec();
  EXPECT_EQ(second.text, fmt::format(R"({{"error":"recording_busy","id":"{}","message":"a )"
                                     R"(recording is already running on this computer"}})",
                                     idOf(first)));
  EXPECT_TRUE(second.isError);
  EXPECT_EQ(rec.Calls().size(), 1u);
  EXPECT_FALSE(stop(idOf(first)).isError);
  EXPECT_FALSE(startRec().isError);  // free again
}

TEST_F(RecorderTest, KeepsTheLastEightRecordings) {
  make();
  rec.Play({.lines = {{.out = recline::Window("t", "a", 640, 400, kNow)},
                      {.out = recline::Saved(kNow + 1, "/x", 1)}}});
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    recordOutcome out = startRec();
    ASSERT_FALSE(out.isError) << out.text;
    ids.push_back(idOf(out));
    ASSERT_EQ(status(ids.back(), "45000").text.find(R"("state":"done")") != std::string::npos,
              true);
  }
  const std::string unknown =
      R"x({"error":"unknown_id","message":"this app does not know this recording (the app )x"
      R"x(restarted, or the id is old)"})x";
  EXPECT_EQ(status(ids[0]).text, unknown);
  EXPECT_EQ(stop(ids[0]).text, unknown);
  EXPECT_TRUE(status(ids[0]).isError);
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_FALSE(status(ids[i]).isError) << i;
  EXPECT_EQ(status("rec-000000").text, unknown);
}

// Stopping: a helper that saves on SIGINT ends "done"; one that ignores it is killed after the
// stop wait and ends "failed"; computer control switched off ends it "stopped".
TEST_F(RecorderTest, StopHaltAndTheWatchdog) {
  cfg.StopWait = 300ms;
  cfg.KillWait = 300ms;
  make();
  {
    SCOPED_TRACE("stop of a helper that ignores SIGINT");
    rec.Play({.lines = {{.out = recline::Window("t", "a", 640, 400, kNow)}},
              .hang = true,
              .ignore_sigint = true,
              .times = 1});
    recordOutcome out = startRec();
    ASSERT_FALSE(out.isError);
    recordOutcome stopped = stop(idOf(out));
    EXPECT_TRUE(stopped.isError);
    EXPECT_NE(stopped.text.find(R"("state":"failed")"), std::string::npos) << stopped.text;
    EXPECT_NE(stopped.text.find(R"("error":"record_failed")"), std::string::npos);
  }
  {
    SCOPED_TRACE("halt");
    rec.Play(recordsUntilInterrupted());
    recordOutcome out = startRec();
    ASSERT_FALSE(out.isError);
    std::string id = idOf(out);
    r->Halt();
    recordOutcome st = status(id, "45000");
    EXPECT_TRUE(st.isError);
    EXPECT_NE(st.text.find(R"("state":"stopped")"), std::string::npos) << st.text;
    EXPECT_NE(st.text.find(R"("bytes":123456)"), std::string::npos) << st.text;
    EXPECT_NE(st.text.find(R"("error":"stopped_by_user"})"), std::string::npos) << st.text;
    auto l = logs();
    EXPECT_EQ(l.back(), "컴퓨터 조작 허용이 꺼져 녹화를 멈춤: " + id);
    r->Halt();  // nothing runs: nothing happens
    EXPECT_EQ(logs().size(), l.size());
  }
}

TEST_F(RecorderTest, TheWatchdogEndsAnOverlongRecording) {
  cfg.Slack = 1ms;
  make();
  rec.Play(recordsUntilInterrupted());
  recordOutcome out = startRec(1);
  ASSERT_FALSE(out.isError);
  std::string id = idOf(out);
  recordOutcome st = status(id, "45000");
  EXPECT_NE(st.text.find(R"("state":"done")"), std::string::npos) << st.text;
  auto l = logs();
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l[0], "녹화가 끝 시간을 넘겨 도우미를 끝냄: " + id);
}

TEST_F(RecorderTest, StatusWaitsForTheEnd) {
  make();
  rec.Play({.lines = {{.out = recline::Window("t", "a", 640, 400, kNow)},
                      {.pause_ms = 300, .out = recline::Saved(kNow + 1, "/x", 9)}}});
  recordOutcome out = startRec();
  std::string id = idOf(out);
  // A wait with a fraction is taken and ends with the recording.
  EXPECT_NE(status(id, "44999.7").text.find(R"("state":"done")"), std::string::npos);
}

// Starts from many tasks at once: one recording runs, every other start is told so.
TEST_F(RecorderTest, ConcurrentStartsRunOneRecording) {
  make();
  rec.Play(recordsUntilInterrupted());
  std::vector<std::future<recordOutcome>> starts;
  for (int i = 0; i < 6; ++i) {
    starts.push_back(std::async(std::launch::async, [this] { return startRec(); }));
  }
  std::vector<std::string> ok, busy;
  for (auto& f : starts) {
    recordOutcome out = f.get();
    (out.isError ? busy : ok).push_back(out.text);
  }
  ASSERT_EQ(ok.size(), 1u);
  for (const auto& b : busy) {
    EXPECT_NE(b.find(R"("error":"recording_busy","id":")" + idOf({.text = ok[0]})),
              std::string::npos)
        << b;
  }
  EXPECT_EQ(rec.Calls().size(), 1u);
  EXPECT_FALSE(stop(idOf({.text = ok[0]})).isError);
}

TEST_F(RecorderTest, StatusReturnsWhenTheCallEnds) {
  make();
  rec.Play(recordsUntilInterrupted());
  std::string id = idOf(startRec());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto waiting = std::async(std::launch::async, [&] {
    return call({{"action", R"("status")"}, {"id", jsonText(id)}, {"wait_ms", "45000"}}, ctx);
  });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  cancel();
  recordOutcome st = waiting.get();
  EXPECT_FALSE(st.isError);
  EXPECT_EQ(status(id, "0").text.find(R"("ended_at")"), std::string::npos);
  EXPECT_FALSE(stop(id).isError);
}

TEST_F(RecorderTest, PicksAFreeFileName) {
  make();
  rec.Play({.lines = {{.out = recline::Window("t", "a", 640, 400, kNow)},
                      {.out = recline::Saved(kNow + 1, "/x", 1)}}});
  testkit::WriteText(file("rec-20260304-050607.mp4"), "", 0644);
  testkit::MakeDir(file("rec-20260304-050607-2.mp4"), 0755);  // a folder counts as well
  recordOutcome out = startRec();
  ASSERT_FALSE(out.isError) << out.text;
  EXPECT_NE(out.text.find(jsonText(file("rec-20260304-050607-3.mp4"))), std::string::npos)
      << out.text;
  ASSERT_FALSE(status(idOf(out), "45000").isError);
  // The kept recording holds -3 although no file was written.
  out = startRec();
  EXPECT_NE(out.text.find(jsonText(file("rec-20260304-050607-4.mp4"))), std::string::npos)
      << out.text;
  ASSERT_FALSE(status(idOf(out), "45000").isError);

  for (int n = 5; n <= 999; ++n) {
    testkit::WriteText(file(fmt::format("rec-20260304-050607-{}.mp4", n)), "", 0644);
  }
  EXPECT_EQ(startRec().text,
            R"({"error":"record_failed","message":"could not pick a file name in the )"
            R"(recording folder"})");
  now += 1000;  // the next second has its plain name free
  out = startRec();
  EXPECT_NE(out.text.find(jsonText(file("rec-20260304-050608.mp4"))), std::string::npos)
      << out.text;
  ASSERT_FALSE(status(idOf(out), "45000").isError);
}

TEST_F(RecorderTest, FailsBeforeTheHelperRuns) {
  struct Case {
    const char* what;
    std::function<void(Config&)> prepare;
    std::string answer;  // a regular expression over the answer
  };
  const std::vector<Case> cases = {
      {"no helper",
       [](Config& c) {
         c.Locate = []() -> base::Result<std::string> {
           return base::Fail(std::string("녹화 도우미가 없습니다"));
         };
       },
       R"(\{"error":"helper_missing","message":"this app has no recording helper"\})"},
      {"no folder", [](Config& c) { c.Dir.clear(); },
       R"(\{"error":"record_failed","message":"could not pick the recording folder"\})"},
      {"a file where the folder goes",
       [this](Config& c) {
         testkit::WriteText(tmp.Sub("blocker"), "", 0644);
         c.Dir = tmp.Sub("blocker/Pelmora");
       },
       R"(\{"detail":".+","error":"record_failed","message":"could not create the recording )"
       R"(folder"\})"},
      {"a helper that cannot run",
       [this](Config& c) {
         testkit::WriteText(tmp.Sub("not-a-program"), "", 0644);
         c.Locate = [p = tmp.Sub("not-a-program")]() -> base::Result<std::string> { return p; };
       },
       R"(\{"detail":"fork/exec .*not-a-program: permission denied","error":"record_failed",)"
       R"("message":"could not start the recording helper"\})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config saved = cfg;
    c.prepare(cfg);
    make();
    recordOutcome out = startRec();
    EXPECT_TRUE(RE2::FullMatch(out.text, c.answer)) << out.text;
    EXPECT_TRUE(out.isError);
    EXPECT_FALSE(r->Busy());
    cfg = saved;
  }
  EXPECT_TRUE(rec.Calls().empty());
}

// Lines that do not decode are passed over; a line over 1 MiB ends the reading, and the helper,
// still writing, is not left blocked on a full pipe.
TEST_F(RecorderTest, ReadsOnlyLinesItUnderstands) {
  make();
  rec.Play({.lines = {{.out = "not json"},
                      {.out = R"({"event":"window","width":"wide"})"},
                      {.out = recline::Window("t", "a", 640, 400, kNow)},
                      {.out = R"({"event":"stream_stopped","t":5})"},
                      {.out = R"({"event":"saved","bytes":1.5})"},
                      {.out = R"({"event":"saved","bytes":77})"},
                      {.out = "{}", .size = (1 << 20) + 10},
                      {.out = std::string(1 << 20, ' ')},
                      {.out = recline::Saved(kNow + 9, "/x", 88)}}});
  recordOutcome out = startRec();
  ASSERT_FALSE(out.isError) << out.text;
  EXPECT_NE(out.text.find(R"("width":640,"height":400)"), std::string::npos) << out.text;
  recordOutcome st = status(idOf(out), "45000");
  EXPECT_NE(st.text.find(R"("state":"done")"), std::string::npos) << st.text;
  EXPECT_NE(st.text.find(R"("bytes":77})"), std::string::npos) << st.text;
}

TEST_F(RecorderTest, CloseStopsTheRecordingAndRefusesNewOnes) {
  make();
  rec.Play(recordsUntilInterrupted());
  std::string id = idOf(startRec());
  r->Close();
  EXPECT_FALSE(r->Busy());
  recordOutcome st = status(id);
  EXPECT_NE(st.text.find(R"("state":"done")"), std::string::npos) << st.text;
  EXPECT_EQ(startRec().text, R"({"error":"record_failed","message":"the app is shutting down"})");
  r->Close();  // again: nothing to stop
}

}  // namespace
}  // namespace pelmora::recorder
