// The built helper on a real X display (the tests labelled x11, run under Xvfb): Chromium and
// small fixture windows are found, kept visible and recorded. Skipped without DISPLAY.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/proc/proc.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"
#include "rec/movie_probe.h"
#include "rec/output.h"
#include "rec/x11_layer.h"
#include "rec/x11_test_display.h"

namespace pelmora::rec {
namespace {

using std::chrono::seconds;

std::vector<std::string> displayEnv() {
  std::vector<std::string> env{"PATH=/usr/bin:/bin",
                               std::string("DISPLAY=") + std::getenv("DISPLAY")};
  if (const char* xa = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + xa);
  return env;
}

// One output line of the helper.
struct Line {
  base::json::Document doc;
  std::string text;
  std::string str(std::string_view key) const {
    auto v = doc.Root().Member(key);
    return v ? std::string(v->StringOrEmpty()) : "<missing>";
  }
  int64_t integer(std::string_view key) const {
    auto v = doc.Root().Member(key);
    return v && v->Int() ? *v->Int() : -999;
  }
  bool boolean(std::string_view key) const {
    auto v = doc.Root().Member(key);
    return v && v->Bool() && *v->Bool();
  }
  base::json::Value member(std::string_view key) const { return *doc.Root().Member(key); }
};

int64_t intOf(const base::json::Value& v, std::string_view key) {
  auto m = v.Member(key);
  return m && m->Int() ? *m->Int() : -999;
}
std::string strOf(const base::json::Value& v, std::string_view key) {
  auto m = v.Member(key);
  return m ? std::string(m->StringOrEmpty()) : "<missing>";
}

// The helper running, its lines read as they come.
class Rec {
 public:
  explicit Rec(std::vector<std::string> args) {
    proc::Spec spec{.path = PELMORA_REC_PATH, .args = std::move(args)};
    spec.env = displayEnv();
    auto c = proc::Child::Start(spec);
    EXPECT_TRUE(c) << base::ErrorText(c);
    child_ = std::move(*c);
    reader_ = std::thread([this] {
      child_->ReadLines({}, 1 << 20, [this](std::string_view l) {
        std::lock_guard lk(mu_);
        texts_.emplace_back(l);
      });
    });
  }
  ~Rec() {
    if (reader_.joinable()) finish();
  }

  bool printed(std::string_view event) {
    std::lock_guard lk(mu_);
    for (const auto& t : texts_) {
      if (t.find(std::string("\"event\":\"") + std::string(event) + "\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  bool waitFor(std::string_view event) {
    return testkit::Eventually([&] { return printed(event); }, seconds(60));
  }
  void signal(int sig) { child_->Signal(sig); }

  // Waits for the end: the exit code.
  int finish() {
    proc::ExitStatus st = end();
    EXPECT_TRUE(st.exited) << st.Text();
    return st.code;
  }
  // Waits for the end, however it came.
  proc::ExitStatus end() {
    auto st = child_->WaitFor(seconds(120));
    if (!st) {
      ADD_FAILURE() << "pelmora-rec still runs";
      st = child_->Stop(SIGKILL, seconds(1));
    }
    reader_.join();
    return *st;
  }

  std::vector<Line> lines() {
    std::lock_guard lk(mu_);
    std::vector<Line> out;
    for (const auto& t : texts_) {
      auto d = base::json::Document::Parse(t);
      EXPECT_TRUE(d) << t;
      if (d) out.push_back(Line{std::move(*d), t});
    }
    return out;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.str("event"));
    return out;
  }
  Line line(std::string_view event) {
    for (auto& l : lines()) {
      if (l.str("event") == event) return std::move(l);
    }
    ADD_FAILURE() << "no " << event << " line";
    return Line{std::move(*base::json::Document::Parse("{}")), ""};
  }

 private:
  std::unique_ptr<proc::Child> child_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> texts_;
};

// A fixture window; its id is known once it is mapped.
class Fixture {
 public:
  explicit Fixture(std::vector<std::string> args) {
    proc::Spec spec{.path = REC_FIXTURE_WINDOW, .args = std::move(args)};
    spec.env = displayEnv();
    spec.err = proc::Output::kNull;
    auto c = proc::Child::Start(spec);
    EXPECT_TRUE(c) << base::ErrorText(c);
    child_ = std::move(*c);
    auto [ctx, cancel] = base::WithTimeout({}, seconds(30));
    child_->ReadLines(ctx, 100, [this](std::string_view l) {
      id_ = std::stoul(std::string(l));
      child_->StopReading();
    });
    EXPECT_NE(id_, 0u) << "the fixture window did not come up";
  }
  uint32_t id() const { return static_cast<uint32_t>(id_); }
  pid_t pid() const { return child_->Pid(); }
  void kill() { child_->Stop(SIGTERM, seconds(2)); }

 private:
  std::unique_ptr<proc::Child> child_;
  unsigned long id_ = 0;
};

class X11Test : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr)
      GTEST_SKIP() << "no display (scripts/test runs these under Xvfb)";
  }
  std::string out(const std::string& name = "movie.mp4") const { return dir.Sub(name); }
  testkit::TempDir dir;
};

// A movie as ffprobe reads it: H.264 High in 4:2:0 at the size of the window line, lasting
// `seconds`.
void expectMovie(const std::string& path, Line& window, double seconds) {
  std::string err;
  auto p = probeMovie(path, &err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(p->codec, "h264");
  EXPECT_EQ(p->profile, "High");
  EXPECT_EQ(p->pix_fmt, "yuv420p");
  EXPECT_EQ(p->width, window.integer("width"));
  EXPECT_EQ(p->height, window.integer("height"));
  EXPECT_NEAR(p->duration, seconds, 0.3);
  EXPECT_EQ(decodeErrors(path), "");
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// ---- Chromium ----------------------------------------------------------------------------

class ChromiumTest : public X11Test {
 protected:
  static constexpr const char* kMarker = "MARK-7c1f";

  // A Chromium showing an animated page whose title holds the marker; `cls` empty keeps
  // Chromium's own class.
  std::unique_ptr<proc::Child> startChromium(const std::string& name, const std::string& cls,
                                             const std::string& position, const std::string& size) {
    const std::string page = dir.Sub(name + "/page.html");
    testkit::WriteText(page,
                       std::string("<!doctype html><title>Docs ") + kMarker +
                           "</title><style>body{margin:0}#b{position:absolute;width:160px;"
                           "height:160px;background:#2a6;animation:m 1s linear infinite}"
                           "@keyframes m{from{left:0}to{left:900px}}</style><div id=b></div>");
    proc::Spec spec{.path = "/usr/bin/chromium"};
    spec.args = {"--no-sandbox",
                 "--disable-gpu",
                 "--no-first-run",
                 "--no-default-browser-check",
                 "--disable-background-networking",
                 "--disable-component-update",
                 "--disable-sync",
                 "--password-store=basic",
                 "--user-data-dir=" + dir.Sub(name + "/profile"),
                 "--window-position=" + position,
                 "--window-size=" + size,
                 "--app=file://" + page};
    if (!cls.empty()) spec.args.push_back("--class=" + cls);
    spec.env = displayEnv();
    spec.env->push_back("HOME=" + dir.Sub(name));
    spec.group = proc::Group::kOwnSession;
    spec.kill_group_on_exit = true;
    spec.out = proc::Output::kNull;
    spec.err = proc::Output::kNull;
    auto c = proc::Child::Start(spec);
    EXPECT_TRUE(c) << base::ErrorText(c);
    return c ? std::move(*c) : nullptr;
  }

  // Waits until a window of the process shows the marker in its title.
  bool waitForWindow(pid_t pid) {
    auto layer = makeX11Layer();
    return testkit::Eventually(
        [&] {
          auto content = layer->shareableContent();
          if (!content) return false;
          for (const auto& w : content->windows) {
            if (w.owningApplication && w.owningApplication->processID == pid &&
                w.title.value_or("").find(kMarker) != std::string::npos && w.frame.width > 200) {
              return true;
            }
          }
          return false;
        },
        seconds(90));
  }
};

TEST_F(ChromiumTest, ListsAndRecordsTheGoogleChromeWindowOnly) {
  auto chrome = startChromium("chrome", "Google-chrome", "0,0", "1280,800");
  auto chromium = startChromium("chromium", "", "1300,0", "600,600");
  ASSERT_TRUE(chrome && chromium);
  ASSERT_TRUE(waitForWindow(chrome->Pid()));
  ASSERT_TRUE(waitForWindow(chromium->Pid()));

  Rec list({"windows"});
  ASSERT_EQ(list.finish(), 0);
  Line l = list.line("windows");
  std::vector<base::json::Value> marked;
  l.member("windows").ForEachElement([&](size_t, const base::json::Value& w) {
    if (strOf(w, "title").find(kMarker) != std::string::npos) marked.push_back(w);
  });
  ASSERT_EQ(marked.size(), 1u) << l.text;
  const auto& w = marked[0];
  EXPECT_EQ(strOf(w, "app"), "com.google.Chrome");
  EXPECT_EQ(intOf(w, "pid"), chrome->Pid());
  EXPECT_EQ(intOf(w, "x"), 0);
  EXPECT_EQ(intOf(w, "y"), 0);
  EXPECT_EQ(intOf(w, "w"), 1280);
  EXPECT_EQ(intOf(w, "h"), 800);
  EXPECT_EQ(intOf(w, "covered_pct"), 0);
  EXPECT_TRUE(w.Member("on_screen")->Bool().value_or(false));

  Rec rec({"record", "--title", kMarker, "--seconds", "3", "--out", out()});
  ASSERT_EQ(rec.finish(), 0) << rec.lines().back().text;
  EXPECT_EQ(rec.events(),
            (std::vector<std::string>{"window", "rec_started", "stop", "stats", "saved"}));
  Line window = rec.line("window");
  EXPECT_EQ(window.integer("width"), 1280);
  EXPECT_EQ(window.integer("height"), 800);
  EXPECT_EQ(rec.line("stop").str("why"), "seconds");
  EXPECT_GT(rec.line("stats").integer("complete"), 10);
  EXPECT_EQ(rec.line("saved").str("path"), out());
  expectMovie(out(), window, 3.0);
}

// ---- fixture windows -----------------------------------------------------------------------

using FixtureTest = X11Test;

TEST_F(FixtureTest, AnInterruptDuringTheCaptureSavesTheMovie) {
  Fixture target({"--class", "Google-chrome", "--title", "Inbox MARK-int", "--geometry",
                  "640x400+20+20", "--animate"});
  Rec rec({"record", "--title", "MARK-int", "--seconds", "60", "--out", out()});
  ASSERT_TRUE(rec.waitFor("rec_started"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // some frames to record
  rec.signal(SIGINT);
  ASSERT_EQ(rec.finish(), 0);
  EXPECT_EQ(rec.events(),
            (std::vector<std::string>{"window", "rec_started", "stop", "stats", "saved"}));
  EXPECT_EQ(rec.line("stop").str("why"), "signal 2");
  auto p = probeMovie(out());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 640);
  EXPECT_EQ(p->height, 400);
  EXPECT_EQ(decodeErrors(out()), "");
}

TEST_F(FixtureTest, AnInterruptDuringTheStartWait) {
  Fixture target(
      {"--class", "Google-chrome", "--title", "Inbox MARK-wait", "--geometry", "640x400+20+20"});
  Rec rec({"record", "--title", "MARK-wait", "--seconds", "5", "--out", out(), "--start-at",
           std::to_string(nowMs() + 60'000)});
  ASSERT_TRUE(rec.waitFor("window"));
  rec.signal(SIGINT);
  EXPECT_EQ(rec.finish(), 1);
  EXPECT_EQ(rec.events(), (std::vector<std::string>{"window", "error"}));
  EXPECT_EQ(rec.line("error").text, R"({"error":"stopped_before_start","event":"error"})");
  EXPECT_FALSE(testkit::PathExists(out()));
}

TEST_F(FixtureTest, ACoveredWindowIsHiddenUnlessRaised) {
  Fixture target({"--class", "Google-chrome", "--title", "Inbox MARK-cover", "--geometry",
                  "640x400+100+100", "--animate"});
  const std::string id = std::to_string(target.id());
  Fixture cover({"--class", "Other", "--title", "cover", "--geometry", "800x600", "--over", id});

  Rec hidden({"record", "--title", "MARK-cover", "--seconds", "1", "--out", out()});
  EXPECT_EQ(hidden.finish(), 5);
  Line e = hidden.line("error");
  EXPECT_EQ(e.str("error"), "window_hidden");
  EXPECT_EQ(e.integer("covered_pct"), 100);
  EXPECT_TRUE(e.boolean("on_screen"));
  EXPECT_FALSE(e.boolean("raised"));
  EXPECT_EQ(intOf(e.member("window"), "id"), target.id());
  EXPECT_EQ(intOf(e.member("window"), "pid"), target.pid());

  Rec raised({"record", "--title", "MARK-cover", "--seconds", "1", "--raise", "--out", out()});
  ASSERT_EQ(raised.finish(), 0) << raised.lines().back().text;
  Line w = raised.line("window");
  EXPECT_TRUE(w.boolean("raised"));
  EXPECT_EQ(w.integer("covered_pct"), 0);
  expectMovie(out(), w, 1.0);
  // Without a window manager the input focus went to the window.
  TestDisplay x;
  EXPECT_EQ(x.inputFocus(), target.id());
}

TEST_F(FixtureTest, NotExactlyOneWindow) {
  Fixture a({"--class", "Google-chrome", "--title", "A MARK-two", "--geometry", "400x300+0+0"});
  Fixture b({"--class", "Naver-whale", "--title", "B MARK-two", "--geometry", "400x300+500+0"});
  // Not browsers: too small, or of another class.
  Fixture small({"--class", "Google-chrome", "--title", "MARK-two", "--geometry", "200x300+0+400"});
  Fixture other({"--class", "Chromium", "--title", "MARK-two", "--geometry", "400x300+500+400"});

  Rec none({"record", "--title", "MARK-none", "--seconds", "1", "--out", out()});
  EXPECT_EQ(none.finish(), 2);
  EXPECT_EQ(none.lines().back().text,
            R"({"count":0,"error":"window_not_found","event":"error","windows":[]})");

  Rec two({"record", "--title", "MARK-two", "--seconds", "1", "--out", out()});
  EXPECT_EQ(two.finish(), 2);
  Line e = two.line("error");
  EXPECT_EQ(e.str("error"), "window_not_unique");
  EXPECT_EQ(e.integer("count"), 2);
  std::set<std::string> seen;
  e.member("windows").ForEachElement([&](size_t, const base::json::Value& w) {
    seen.insert(strOf(w, "app") + " " + std::to_string(intOf(w, "id")) + " " +
                std::to_string(intOf(w, "pid")) + " " + strOf(w, "title") + " " +
                std::to_string(intOf(w, "w")) + "x" + std::to_string(intOf(w, "h")));
  });
  EXPECT_EQ(seen, (std::set<std::string>{"com.google.Chrome " + std::to_string(a.id()) + " " +
                                             std::to_string(a.pid()) + " A MARK-two 400x300",
                                         "com.naver.Whale " + std::to_string(b.id()) + " " +
                                             std::to_string(b.pid()) + " B MARK-two 400x300"}));
  EXPECT_FALSE(testkit::PathExists(out()));
}

TEST_F(FixtureTest, AWindowClosedDuringTheCapture) {
  Fixture target({"--class", "Google-chrome", "--title", "MARK-close", "--geometry", "320x240+0+0",
                  "--animate"});
  Rec rec({"record", "--title", "MARK-close", "--seconds", "60", "--out", out()});
  ASSERT_TRUE(rec.waitFor("rec_started"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  target.kill();
  ASSERT_TRUE(rec.waitFor("stream_stopped"));
  rec.signal(SIGINT);
  ASSERT_EQ(rec.finish(), 0);
  EXPECT_EQ(rec.events(), (std::vector<std::string>{"window", "rec_started", "stream_stopped",
                                                    "stop", "stats", "saved"}));
  EXPECT_EQ(rec.line("stream_stopped").str("error"), "the captured window was closed");
  EXPECT_TRUE(probeMovie(out()));
  EXPECT_EQ(decodeErrors(out()), "");
}

// A recording of five seconds lasts five seconds, read back by ffprobe and by a browser.
TEST_F(FixtureTest, AFiveSecondMovieLastsFiveSecondsInFfprobeAndInABrowser) {
  Fixture target({"--class", "Google-chrome", "--title", "Inbox MARK-five", "--geometry",
                  "640x400+20+20", "--animate"});
  Rec rec({"record", "--title", "MARK-five", "--seconds", "5", "--out", out()});
  ASSERT_EQ(rec.finish(), 0) << rec.lines().back().text;
  Line window = rec.line("window");
  std::string err;
  auto p = probeMovie(out(), &err);
  ASSERT_TRUE(p) << err;
  EXPECT_NEAR(p->duration, 5.0, 0.1);
  EXPECT_EQ(decodeErrors(out()), "");
  auto browser = browserDuration(out(), &err);
  ASSERT_TRUE(browser) << err;
  char* end = nullptr;
  const double seconds = std::strtod(browser->c_str(), &end);
  ASSERT_TRUE(end != nullptr && *end == '\0' && std::isfinite(seconds)) << *browser;
  EXPECT_NEAR(seconds, 5.0, 0.1);
  EXPECT_EQ(rec.line("saved").integer("bytes"),
            static_cast<int64_t>(std::filesystem::file_size(out())));
}

// Whatever ends the helper, the movie plays: helpers killed 3, 5 and 9 s into their recordings
// of a window that changes all the time (side by side), and 5 s into one of a window that does
// not change at all, leave movies of about that length, which decode cleanly up to their last
// whole fragment.
TEST_F(FixtureTest, AKilledHelperLeavesAMovieThatPlays) {
  Fixture animated({"--class", "Google-chrome", "--title", "Inbox MARK-kill", "--geometry",
                    "480x320+20+20", "--animate"});
  Fixture still(
      {"--class", "Google-chrome", "--title", "Notes MARK-still", "--geometry", "480x320+600+20"});
  struct Case {
    const char* marker;
    double killAt;
  };
  const Case cases[] = {{"MARK-kill", 3}, {"MARK-kill", 5}, {"MARK-kill", 9}, {"MARK-still", 5}};
  std::vector<std::unique_ptr<Rec>> recs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    recs.push_back(std::make_unique<Rec>(
        std::vector<std::string>{"record", "--title", cases[i].marker, "--seconds", "60", "--out",
                                 out("killed" + std::to_string(i) + ".mp4")}));
  }
  std::vector<std::chrono::steady_clock::time_point> started;
  for (auto& r : recs) {
    ASSERT_TRUE(r->waitFor("rec_started"));
    started.push_back(std::chrono::steady_clock::now());
  }
  std::vector<size_t> order{0, 1, 3, 2};  // by kill time
  std::vector<double> recorded(recs.size());
  for (size_t i : order) {
    std::this_thread::sleep_until(started[i] + std::chrono::duration<double>(cases[i].killAt));
    recs[i]->signal(SIGKILL);
    recorded[i] = secondsSince(started[i]);
  }
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].marker) + " killed after " + std::to_string(recorded[i]) +
                 " s");
    EXPECT_EQ(recs[i]->end().signal, SIGKILL);
    const std::string path = out("killed" + std::to_string(i) + ".mp4");
    std::string err;
    auto p = probeMovie(path, &err);
    ASSERT_TRUE(p) << err;
    EXPECT_EQ(p->profile, "High");
    EXPECT_NEAR(p->duration, recorded[i], 2.5);
    copyWholeBoxes(path, path + ".whole.mp4");
    EXPECT_EQ(decodeErrors(path + ".whole.mp4"), "");
  }
}

// Two recordings to one path: the second clears the first one's file away, as a new recording
// does, so the first has nothing to save and says so; the second's movie stays and is reported.
TEST_F(FixtureTest, TwoRecordingsToOnePath) {
  Fixture target({"--class", "Google-chrome", "--title", "Inbox MARK-same", "--geometry",
                  "480x320+20+20", "--animate"});
  Rec first({"record", "--title", "MARK-same", "--seconds", "60", "--out", out()});
  ASSERT_TRUE(first.waitFor("rec_started"));
  Rec second({"record", "--title", "MARK-same", "--seconds", "1", "--out", out()});
  ASSERT_EQ(second.finish(), 0) << second.lines().back().text;
  const int64_t bytes = second.line("saved").integer("bytes");
  EXPECT_EQ(bytes, static_cast<int64_t>(std::filesystem::file_size(out())));

  first.signal(SIGINT);
  EXPECT_EQ(first.finish(), 1);
  EXPECT_EQ(first.events(),
            (std::vector<std::string>{"window", "rec_started", "stop", "stats", "error"}));
  Line error = first.line("error");
  EXPECT_EQ(error.str("error"), "record_failed");
  EXPECT_NE(error.str("detail").find(out()), std::string::npos) << error.text;

  // The second recording's movie is still there, whole.
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(out())), bytes);
  Line window = second.line("window");
  expectMovie(out(), window, 1.0);
}

// ---- under a window manager ------------------------------------------------------------------

// Openbox manages the display for the test's life: windows get frames, raising goes through
// the window manager, and activating is its _NET_ACTIVE_WINDOW.
class WindowManagerTest : public X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    if (IsSkipped()) return;
    x_ = std::make_unique<TestDisplay>();
    // Openbox runs the start-up command once it manages the display; a window mapped
    // before that may never be managed.
    const std::string ready = dir.Sub("wm-ready");
    proc::Spec spec{.path = "/usr/bin/openbox",
                    .args = {"--sm-disable", "--startup", "/usr/bin/touch " + ready}};
    spec.env = displayEnv();
    spec.env->push_back("HOME=" + dir.path());
    spec.out = proc::Output::kNull;
    spec.err = proc::Output::kNull;
    auto c = proc::Child::Start(spec);
    ASSERT_TRUE(c) << base::ErrorText(c);
    wm_ = std::move(*c);
    ASSERT_TRUE(testkit::Eventually([&] { return testkit::PathExists(ready); }, seconds(30)));
    ASSERT_TRUE(x_->rootWindow("_NET_SUPPORTING_WM_CHECK"));
  }
  void TearDown() override {
    if (wm_) wm_->Stop(SIGTERM, seconds(5));
  }
  std::unique_ptr<TestDisplay> x_;

 private:
  std::unique_ptr<proc::Child> wm_;
};

TEST_F(WindowManagerTest, RaisesAndActivatesAFramedWindow) {
  Fixture target({"--class", "Google-chrome", "--title", "Inbox MARK-wm", "--geometry",
                  "640x400+100+100", "--animate"});
  ASSERT_TRUE(testkit::Eventually([&] { return x_->viewable(target.id()); }));
  Fixture cover({"--class", "Other", "--title", "cover", "--geometry", "900x700+50+50"});
  ASSERT_TRUE(testkit::Eventually([&] { return x_->viewable(cover.id()); }));

  Rec hidden({"record", "--title", "MARK-wm", "--seconds", "1", "--out", out()});
  EXPECT_EQ(hidden.finish(), 5);
  EXPECT_EQ(hidden.line("error").integer("covered_pct"), 100);

  Rec raised({"record", "--title", "MARK-wm", "--seconds", "1", "--raise", "--out", out()});
  ASSERT_EQ(raised.finish(), 0) << raised.lines().back().text;
  EXPECT_TRUE(raised.line("window").boolean("raised"));
  EXPECT_EQ(raised.line("window").integer("covered_pct"), 0);
  EXPECT_EQ(x_->rootWindow("_NET_ACTIVE_WINDOW"), target.id());
  Line window = raised.line("window");
  expectMovie(out(), window, 1.0);

  // Minimised, the window is not on screen; a raise brings it back.
  x_->iconify(target.id());
  ASSERT_TRUE(testkit::Eventually([&] { return !x_->viewable(target.id()); }));
  Rec minimised({"record", "--title", "MARK-wm", "--seconds", "1", "--out", out()});
  EXPECT_EQ(minimised.finish(), 5);
  EXPECT_FALSE(minimised.line("error").boolean("on_screen"));
  Rec back({"record", "--title", "MARK-wm", "--seconds", "1", "--raise", "--out", out()});
  ASSERT_EQ(back.finish(), 0) << back.lines().back().text;
  EXPECT_TRUE(back.line("window").boolean("raised"));
  EXPECT_TRUE(x_->viewable(target.id()));
  EXPECT_EQ(decodeErrors(out()), "");
}

}  // namespace
}  // namespace pelmora::rec
