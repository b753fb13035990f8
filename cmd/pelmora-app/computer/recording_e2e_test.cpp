// Recordings end to end, on a display: the development service asks the built `pelmora-app run`
// (HOME in a temporary folder, computer control allowed, the bundle's stand-in automation engine
// answering its permissions as granted) to record a browser window; the bundle's pelmora-rec
// records a fixture window of a browser's class into Movies/Pelmora. Also what `run` killed in
// the middle of a recording (and of a chat run and terminal commands) leaves to its next start.
// Skipped without DISPLAY.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/pelmora-app/app_e2e_fixture_test.h"
#include "internal/base/json.h"
#include "internal/proc/ledger.h"
#include "internal/proc/proc.h"
#include "internal/proc/processes.h"
#include "internal/testkit/desktop_standins.h"
#include "internal/testkit/engine_standins.h"
#include "internal/testkit/files.h"
#include "internal/testkit/wait.h"
#include "rec/movie_probe.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "tok-record";
constexpr std::string_view kMarker = "__rec_e2e-7";

class RecordingE2ETest : public AppE2ETest {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) GTEST_SKIP() << "no display (scripts/test runs these under Xvfb)";
    display_ = display;
    ASSERT_NO_FATAL_FAILURE(serve(kToken));
    allowComputerControl();
    // The browser window: Chrome's class, the marker in its title, changing every frame.
    proc::Spec fixture{
        .path = REC_FIXTURE_WINDOW,
        .args = {"--class", "Google-chrome", "--title", "Demo " + std::string(kMarker),
                 "--geometry", "640x400+20+20", "--animate"},
        .env = std::vector<std::string>{"DISPLAY=" + display_}};
    fixture.err = proc::Output::kNull;
    auto c = proc::Child::Start(fixture);
    ASSERT_TRUE(c) << base::ErrorText(c);
    window_ = std::move(*c);
    bool up = false;
    auto [ctx, cancel] = base::WithTimeout({}, 30s);
    window_->ReadLines(ctx, 100, [&](std::string_view) {
      up = true;
      window_->StopReading();
    });
    ASSERT_TRUE(up) << "the fixture window did not come up";
  }

  void TearDown() override {
    if (helper_ > 0) ::kill(helper_, SIGKILL);  // a helper this test froze never outlives it
    endApp();
    if (window_) window_->Stop(SIGTERM, 2s);
    AppE2ETest::TearDown();
  }

  void start() {
    ASSERT_NO_FATAL_FAILURE(startApp());
    // Ready once the permissions were read.
    auto states = service_->WaitForFrames("desktop_state", 2);
    ASSERT_EQ(states.size(), 2u);
  }

  // The answer to one desktop_record call, without `t` and `id`.
  std::string call(std::string_view args) {
    return desktopCall("r" + std::to_string(++calls_), "desktop_record", args, 90s);
  }

  // The recorder's answer inside a result: the result must be exactly one text item holding it,
  // marked as an error when `isError`.
  std::string view(const std::string& result, bool isError = false) {
    auto doc = base::json::Document::Parse(result);
    EXPECT_TRUE(doc) << result;
    if (!doc) return {};
    std::string text;
    if (auto content = doc->Root().Member("content")) {
      content->ForEachElement([&](size_t, const base::json::Value& item) {
        if (auto t = item.Member("text")) text = std::string(t->StringOrEmpty());
      });
    }
    EXPECT_EQ(result, R"({"ok":true,"content":[{"type":"text","text":)" + base::json::Encode(text) +
                          "}]" + (isError ? R"(,"isError":true)" : "") + "}");
    return text;
  }

  std::string startRecording(int seconds) {
    std::string started = view(call(R"({"action":"start","marker":")" + std::string(kMarker) +
                                    R"(","seconds":)" + std::to_string(seconds) + "}"));
    std::string file;
    EXPECT_TRUE(RE2::FullMatch(
        started,
        R"re(\{"id":"rec-[0-9a-z]+","state":"(?:waiting|recording)","file":"([^"]+)",)re"
        R"re("seconds":)re" +
            std::to_string(seconds) +
            R"re(,"start_at":null,"record_from":\d+,)re"
            R"re("window":\{"title":"Demo __rec_e2e-7","app":"com.google.Chrome","x":20,"y":20,)re"
            R"re("w":640,"h":400\},"width":640,"height":400,"covered_pct":0,"raised":(?:true|false)\})re",
        &file))
        << started;
    EXPECT_TRUE(RE2::FullMatch(
        file, RE2::QuoteMeta(home_.path()) + R"(/Movies/Pelmora/rec-\d{8}-\d{6}(?:-\d+)?\.mp4)"))
        << file;
    ids_.push_back(idOf(started));
    return file;
  }

  static std::string idOf(const std::string& view) {
    std::string id;
    RE2::PartialMatch(view, R"re("id":"(rec-[0-9a-z]+)")re", &id);
    return id;
  }

  // The status of a recording, after waiting at most `waitMS` for its end.
  std::string status(const std::string& id, int waitMS = 45000, bool isError = false) {
    return view(call(R"({"action":"status","id":")" + id + R"(","wait_ms":)" +
                     std::to_string(waitMS) + "}"),
                isError);
  }

  // Waits until the helper has begun the capture.
  bool recording(const std::string& id) {
    return testkit::Eventually(
        [&] { return status(id, 0).find(R"("state":"recording")") != std::string::npos; }, 30s);
  }

  void expectMovie(const std::string& file, double atLeast, double atMost) {
    std::string err;
    auto p = rec::probeMovie(file, &err);
    ASSERT_TRUE(p) << err;
    EXPECT_EQ(p->codec, "h264");
    EXPECT_EQ(p->width, 640);
    EXPECT_EQ(p->height, 400);
    EXPECT_GE(p->duration, atLeast);
    EXPECT_LE(p->duration, atMost);
    EXPECT_EQ(rec::decodeErrors(file), "");
  }

  // The recording helper the app runs: its child named pelmora-rec; 0 when there is none.
  pid_t findHelper() const {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      // "pid (comm) state ppid ..."
      const std::string stat = testkit::ReadText(e.path().string() + "/stat").value_or("");
      char state = 0;
      pid_t ppid = 0;
      if (stat.find(" (pelmora-rec) ") != std::string::npos &&
          std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %d", &state, &ppid) == 2 &&
          ppid == app_->Pid()) {
        return std::stoi(e.path().filename().string());
      }
    }
    return 0;
  }

  testkit::DesktopStandIns engine_{home_.Sub(".standins"), false};
  std::unique_ptr<proc::Child> window_;
  pid_t helper_ = 0;
  std::vector<std::string> ids_;
  int calls_ = 0;
};

const std::string kDone =
    R"re(\{"id":"%s","state":"done","file":"[^"]+","seconds":%d,"start_at":null,"width":640,)re"
    R"re("height":400,"started_at":\d+,"ended_at":\d+,"bytes":[1-9]\d*,"video_seconds":[0-9.]+,)re"
    R"re((?:"fps":[0-9.]+,)?"frames":[1-9]\d*,"idle":\d+,"dropped":\d+\})re";

std::string fill(std::string pattern, const std::string& id, int seconds) {
  pattern.replace(pattern.find("%s"), 2, id);
  pattern.replace(pattern.find("%d"), 2, std::to_string(seconds));
  return pattern;
}

// A recording of its whole length, one stopped early, and what is refused meanwhile.
TEST_F(RecordingE2ETest, RecordsStopsAndReports) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string file = startRecording(2);
  std::string id = ids_.back();
  // One at a time.
  EXPECT_EQ(view(call(R"({"action":"start","marker":"__rec_other","seconds":5})"), true),
            R"({"error":"recording_busy","id":")" + id +
                R"(","message":"a recording is already running on this computer"})");
  std::string done = status(id);
  EXPECT_TRUE(RE2::FullMatch(done, fill(kDone, id, 2))) << done;
  ASSERT_NO_FATAL_FAILURE(expectMovie(file, 1.7, 2.3));

  // Stopped after about a second: "done" with a shorter movie.
  std::string second = startRecording(60);
  std::string id2 = ids_.back();
  EXPECT_NE(second, file);
  EXPECT_TRUE(recording(id2));
  // The movie's length is what is measured here: let it run a while before the stop.
  std::this_thread::sleep_for(1s);
  std::string stopped = view(call(R"({"action":"stop","id":")" + id2 + R"("})"));
  EXPECT_TRUE(RE2::FullMatch(stopped, fill(kDone, id2, 60))) << stopped;
  ASSERT_NO_FATAL_FAILURE(expectMovie(second, 0.01, 30));

  EXPECT_EQ(view(call(R"({"action":"status","id":"rec-0"})"), true),
            R"x({"error":"unknown_id","message":"this app does not know this recording (the )x"
            R"x(app restarted, or the id is old)"})x");
}

// `deny` while a recording runs stops it as the user's doing; the movie is still saved, and
// its status is answered while computer control is off.
TEST_F(RecordingE2ETest, DenyStopsTheRecording) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string file = startRecording(60);
  std::string id = ids_.back();
  EXPECT_TRUE(recording(id));
  proc::Spec deny{.path = PELMORA_APP_PATH, .args = {"deny"}, .env = env()};
  auto denied = proc::Run(deny, {.timeout = 30s});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status.code, 0);
  std::string st = status(id, 45000, true);
  EXPECT_TRUE(RE2::FullMatch(
      st,
      R"re(\{"id":")re" + id +
          R"re(","state":"stopped","file":"[^"]+","seconds":60,"start_at":null,"width":640,)re"
          R"re("height":400,"started_at":\d+,"ended_at":\d+,"bytes":[1-9]\d*,)re"
          R"re("video_seconds":[0-9.]+,(?:"fps":[0-9.]+,)?"frames":\d+,"idle":\d+,"dropped":\d+,)re"
          R"re("error":"stopped_by_user"\})re"))
      << st;
  EXPECT_NE(log().find("컴퓨터 조작 허용이 꺼져 녹화를 멈춤: " + id), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(expectMovie(file, 0.01, 30));
  // A start while computer control is off is refused before the recorder.
  EXPECT_EQ(call(R"({"action":"start","marker":"__rec_x","seconds":5})"),
            R"({"ok":false,"error":"not_allowed"})");
}

// Quitting mid-recording: the app ends the helper gently, so the movie is saved.
TEST_F(RecordingE2ETest, QuittingSavesTheMovie) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string file = startRecording(60);
  std::string id = ids_.back();
  EXPECT_TRUE(recording(id));
  std::this_thread::sleep_for(1s);
  app_->Signal(SIGTERM);
  auto ended = app_->WaitFor(30s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->Success()) << ended->Text();
  ASSERT_NO_FATAL_FAILURE(expectMovie(file, 0.01, 30));
}

// A helper that stops answering (frozen here with SIGSTOP) is killed by the app when it quits;
// the movie it was writing still plays, up to about two seconds before the freeze.
TEST_F(RecordingE2ETest, AFrozenHelperKilledByTheAppLeavesAMovieThatPlays) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string file = startRecording(60);
  std::string id = ids_.back();
  ASSERT_TRUE(recording(id));
  const auto began = std::chrono::steady_clock::now();
  helper_ = findHelper();
  ASSERT_GT(helper_, 0);
  // The movie's length is what is measured here.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(::kill(helper_, SIGSTOP), 0);
  const double recorded =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Quitting interrupts the helper, which cannot answer; the app kills it after its wait.
  app_->Signal(SIGTERM);
  auto ended = app_->WaitFor(60s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->Success()) << ended->Text();
  EXPECT_TRUE(testkit::Eventually([&] { return ::kill(helper_, 0) != 0; }));
  helper_ = 0;

  std::string err;
  auto p = rec::probeMovie(file, &err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(p->width, 640);
  EXPECT_EQ(p->height, 400);
  EXPECT_NEAR(p->duration, recorded, 2.5);
  rec::copyWholeBoxes(file, file + ".whole.mp4");
  EXPECT_EQ(rec::decodeErrors(file + ".whole.mp4"), "");
}

// The descriptors of `run`.
size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A recording that has ended keeps its facts for `status`, but neither its process nor its
// pipes: after a warm-up recording, 20 more leave `run` with the descriptors it had.
TEST_F(RecordingE2ETest, EndedRecordingsHoldNoDescriptors) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto record = [&] {
    startRecording(1);
    EXPECT_TRUE(RE2::FullMatch(status(ids_.back()), fill(kDone, ids_.back(), 1)));
  };
  record();
  const size_t before = openDescriptors(app_->Pid());
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(record());
  // Other work of the app (a permission check) may hold a pipe for a moment.
  EXPECT_TRUE(testkit::Eventually([&] { return openDescriptors(app_->Pid()) == before; }, 10s))
      << openDescriptors(app_->Pid()) << " descriptors, " << before << " before";
}

// A process as seen once: its id and start tell it from a later one with the same id.
using seenProcess = std::pair<pid_t, uint64_t>;

// The processes a child of `run` stands for: itself, and every process of the group or session
// it leads that started no earlier than it did.
bool standsFor(const proc::ProcessInfo& child, const proc::ProcessInfo& p) {
  if (p.zombie || p.start < child.start) return false;
  if (p.pid == child.pid) return p.start == child.start;
  return (child.pgid == child.pid && p.pgid == child.pid) ||
         (child.sid == child.pid && p.sid == child.pid);
}

// `run` killed with SIGKILL in the middle of a chat run, a foreground terminal command, a
// background job printing every second, a command using job control, the automation engine and
// a recording: the next start ends every one of them (the recording saved), and the ledger keeps
// nothing of the killed run.
TEST_F(RecordingE2ETest, TheNextStartEndsWhatAKilledRunLeft) {
  testkit::EngineStandIns engines(home_.Sub(".standins"), false);
  testkit::InstallEngine(home_.Sub("bin"), "claude");
  engines.Answer("claude", {.prefix = {"-p"},
                            .on_sigint = testkit::EngineSignalAnswer{.exit_code = 130},
                            .lines = {{.out = R"({"type":"system","subtype":"init"})"}},
                            .hang = true});
  path_ = home_.Sub("bin") + ":/usr/bin:/bin";
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(service_->WaitForFrames("engines_state").size(), 1u);

  // Everything at once.
  ASSERT_TRUE(service_->SendPanelSend({.req_id = "p1",
                                       .chat_id = "chat-1",
                                       .is_new = true,
                                       .engine = "claude",
                                       .text = "오래 걸리는 일",
                                       .lang = "ko"}));
  const std::string jobPid = home_.Sub("job-control.pid");
  for (
      const auto& [id, args] : std::vector<std::pair<std::string, std::string>>{
          {"fg", R"({"action":"run","timeout_s":600,"command":"sleep 1000"})"},
          {"bg",
           R"({"action":"run","background":true,"command":"while :; do date; sleep 1; done"})"},
          {"jc",
           R"({"action":"run","timeout_s":600,"command":"bash -c 'set -m; sleep 1000 & echo $! > )" +
               jobPid + R"(; wait'"})"},
      }) {
    ASSERT_TRUE(service_->SendTerminalCall(id, args));
  }
  EXPECT_EQ(desktopCall("d1", "desktop_list_apps").substr(0, 10), R"({"ok":true)");
  std::string movie = startRecording(30);
  ASSERT_TRUE(recording(ids_.back()));
  auto engineRuns = [&] {
    size_t n = 0;
    for (const auto& c : engines.Calls("claude")) {
      if (std::ranges::find(c.args, "-p") != c.args.end()) ++n;
    }
    return n;
  };
  ASSERT_TRUE(testkit::Eventually(
      [&] { return engineRuns() == 1 && testkit::ReadText(jobPid).has_value(); }, 30s));

  // What the run has started by now: its children, and what they stand for.
  const pid_t run = app_->Pid();
  std::vector<proc::ProcessInfo> children;
  std::set<seenProcess> left;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        auto all = proc::ListProcesses();
        children.clear();
        left.clear();
        for (const auto& p : all) {
          if (p.ppid == run && !p.zombie) children.push_back(p);
        }
        for (const auto& c : children) {
          for (const auto& p : all) {
            if (standsFor(c, p)) left.emplace(p.pid, p.start);
          }
        }
        // The engine, three shells with the job-control shell and its sleep, the automation
        // engine and the recording helper.
        return children.size() >= 6 && left.size() >= 8;
      },
      30s))
      << children.size() << " children, " << left.size() << " processes";

  app_->Signal(SIGKILL);
  app_->Wait();
  // They outlive it for now, all but the automation engine, which ends with its input.
  size_t alive = 0;
  for (const auto& [pid, start] : left) {
    auto p = proc::ProcessOf(pid);
    if (p && !p->zombie && p->start == start) ++alive;
  }
  EXPECT_GE(alive, left.size() - 1);

  ASSERT_NO_FATAL_FAILURE(startApp());
  auto remaining = [&] {
    size_t n = 0;
    for (const auto& p : proc::ListProcesses()) {
      if (left.contains({p.pid, p.start}) && !p.zombie) ++n;
      for (const auto& c : children) {
        if (standsFor(c, p) && !left.contains({p.pid, p.start})) ++n;  // started since
      }
    }
    return n;
  };
  // Within the longest grace (the recording helper's 20 s), and a margin.
  EXPECT_TRUE(testkit::Eventually([&] { return remaining() == 0; }, 40s))
      << remaining() << " processes left";
  ASSERT_NO_FATAL_FAILURE(expectMovie(movie, 0.01, 30));
  // The ledger holds only what the new run started.
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        for (const auto& e : proc::Ledger::Open(dir_ + "/children.json")->Leftovers()) {
          for (const auto& c : children) {
            if (e.id == c.pid && e.start == c.start) return false;
          }
        }
        return true;
      },
      10s));
}

}  // namespace
}  // namespace pelmora::cmd
