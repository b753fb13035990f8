// The built `pelmora-app run` with its window on a display (Xvfb): a copy of the bundle with a
// test page, a session bus of the test's own with a stand-in notification server, and the
// development service. The window is looked for on the display itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/pelmora-app/window/window_e2e_fixture_test.h"
#include "cmd/pelmora-app/window/x11_windows_test.h"
#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/consts/trust.h"
#include "internal/proc/proc.h"
#include "internal/testkit/desktop_standins.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/files.h"
#include "internal/testkit/notebus/notebus.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"
#include "internal/thumb/test_png.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "tok-window";

// Tells the test what it sees by opening web addresses through the bridge: once loaded, with
// the zoom, the notices' state and what an earlier window left in the page's storage; then the
// answers to a table of calls through the real binding; and at every `zoom` event.
std::string testPage() {
  const std::string base = "https://" + std::string(consts::WebHost());
  return R"(<!doctype html><html><head><meta charset="utf-8"><script>
const b = window.pelmoraBridge;
const tell = (what) => b.call("Open", ")" +
         base + R"(/" + what);
b.on("zoom", (z) => tell("zoom?" + z));
const calls = [
  ["Open", "http://x.test/"], ["Open", ")" +
         base + R"(/table"], ["OpenLink", "https://a b"],
  ["OpenLink", ")" +
         base + R"(/" + "a".repeat(2048)], ["CopyText", ""], ["CopyText", "x".repeat(16384)],
  ["CopyText", "x".repeat(16385)], ["SetSection", "Settings"], ["SetSection", "settings"],
  ["SetTheme", "Dark"], ["SetHead", "Claude"], ["TerminalHistory"], ["SetSection", 1],
  ["Nope"],
];
window.addEventListener("load", async () => {
  const stored = localStorage.getItem("pelmora.test") || "";
  localStorage.setItem("pelmora.test", "kept");
  await tell("loaded?zoom=" + await b.call("ZoomNow") + "&notes=" + await b.call("NotifyState") +
             "&stored=" + stored);
  const out = [];
  for (const [name, ...args] of calls) {
    try { out.push(JSON.stringify(await b.call(name, ...args))); }
    catch (e) { out.push((e instanceof Error ? "Error " : "? ") + e.message); }
  }
  const hello = JSON.parse(await b.call("Hello"));
  out.push(Object.keys(hello).join(",") + " devices " + hello.devices);
  tell("calls?" + encodeURIComponent(JSON.stringify(out)));
});
</script></head><body></body></html>)";
}

// Runs a quick automation run through the relay and closes the window; opened again by the
// run's notice, it tells which chat it was asked to open and takes a thumbnail of the screen.
std::string relayPage() {
  const std::string base = "https://" + std::string(consts::WebHost());
  return R"(<!doctype html><html><head><meta charset="utf-8"><script>
const b = window.pelmoraBridge;
const tell = (what) => b.call("Open", ")" +
         base + R"(/" + what);
const state = (text) => JSON.stringify(JSON.parse(text).devices);
let previews;
const previewsOn = new Promise((resolve) => { previews = resolve; });
b.on("space", (text) => { if (JSON.parse(text).previews === true) previews(); });
window.addEventListener("load", async () => {
  const hello = await b.call("Hello");
  const open = await b.call("TakeOpenChat");
  if (open === "") {
    b.on("state", (text) => tell("devices?" + encodeURIComponent(state(text))));
    const ready = new Promise((resolve) => b.on("quick", (text) => {
      if (JSON.parse(text).t === "quick_ready") resolve();
    }));
    await tell("first?devices=" + encodeURIComponent(state(hello)) +
               "&refresh=" + await b.call("RefreshDevices"));
    const watch = await b.call("QuickWatch");
    await ready;
    const send = await b.call("QuickSend", JSON.stringify(
        {t: "chat_send", chatId: "c1", engine: "pelmora", text: "Sort  my\ninbox", lang: "en"}));
    await tell("sent?watch=" + watch + "&send=" + send);
    await b.call("CloseWindow");
    return;
  }
  const again = await b.call("TakeOpenChat");
  await tell("opened?chat=" + open + "&again=" + again);
  const watch = await b.call("SpaceWatch", true);
  await previewsOn;
  const shot = JSON.parse(await b.call("SpaceShot", "card"));
  await tell("shot?watch=" + watch + "&ok=" + shot.ok + "&data=" + (shot.data || "").slice(0, 23) +
             "&size=" + (shot.data || "").length);
});
</script></head><body></body></html>)";
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

size_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// The names of the WebKit processes the app started that are still there.
std::vector<std::string> webkitChildren(pid_t parent) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto stat = testkit::ReadText(e.path().string() + "/stat");
    if (!stat) continue;
    // pid (comm) state ppid ...: the name may hold spaces, the last ')' ends it.
    const auto close = stat->rfind(')');
    const auto open = stat->find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != parent) continue;
    std::string name = stat->substr(open + 1, close - open - 1);
    if (name.starts_with("WebKit")) out.push_back(name);
  }
  return out;
}

class WindowE2ETest : public WindowAppE2ETest {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (scripts/with-xvfb)";
    testkit::DevServiceOptions o;
    o.quick_hold = true;  // quick runs end when the test says
    ASSERT_NO_FATAL_FAILURE(serve(kToken, o));

    // The bundle as built, with a page of the test's own.
    copyBundle();
    testkit::WriteText(bundle_.Sub("Pelmora.app/Contents/Resources/ui/dist/index.html"),
                       testPage());
    ASSERT_NO_FATAL_FAILURE(startSession());
  }

  // What the page told through `Open` that begins with `what`, without the web address.
  std::vector<std::string> opened(std::string_view what) const {
    const std::string base = "https://" + std::string(consts::WebHost()) + "/";
    std::vector<std::string> out;
    for (const auto& c : tools_.Calls("open")) {
      std::string told =
          c.args.size() == 1 && c.args[0].starts_with(base) ? c.args[0].substr(base.size()) : "?";
      if (told.starts_with(what)) out.push_back(told);
    }
    return out;
  }
};

TEST_F(WindowE2ETest, ANoticesClickAndTheMarkerOpenOneWindowWhosePageRuns) {
  // Computer control allowed: the first start tells of terminal commands in a plain notice.
  testkit::WriteText(dir_ + "/desktop-consent.json",
                     R"({"choice":"allowed","at":"2026-01-01T00:00:00Z"})", 0600);
  auto server = testkit::NoteServer::Start(bus_ptr_->Address());
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(service_->WaitForConnections(1));

  ASSERT_TRUE(testkit::Eventually([&] { return !(*server)->Notes().empty(); })) << log();
  auto note = (*server)->Notes()[0];
  EXPECT_EQ(note.summary, "Pelmora");
  EXPECT_EQ(note.body,
            "Agents can run terminal commands on this computer. You can turn this off in the app "
            "window.");
  EXPECT_EQ(note.actions.at(0), "default");
  EXPECT_TRUE(windowsTitled("Pelmora").empty());
  // Shown by the server, not by the system notifier.
  EXPECT_TRUE(tools_.Calls("osascript").empty());

  // Its click opens the window, whose page runs and calls the bridge.
  ASSERT_TRUE((*server)->Click(note.id));
  ASSERT_TRUE(testkit::Eventually([&] { return windowsTitled("Pelmora").size() == 1; }, 30s))
      << log();
  auto win = windowsTitled("Pelmora")[0];
  EXPECT_EQ(win.w, 960);
  EXPECT_EQ(win.h, 680);
  ASSERT_TRUE(testkit::Eventually([&] { return opened("loaded").size() == 1; }, 30s)) << log();
  EXPECT_EQ(opened("loaded"), std::vector<std::string>{"loaded?zoom=1&notes=on&stored="});

  // The page's calls through the real binding: answers, errors and the order of their names.
  ASSERT_TRUE(testkit::Eventually([&] { return opened("calls").size() == 1; }, 30s)) << log();
  auto doc = base::json::Document::Parse(unescape(opened("calls")[0].substr(6)));
  ASSERT_TRUE(doc);
  std::vector<std::string> answers;
  doc->Root().ForEachElement(
      [&](size_t, const base::json::Value& v) { answers.emplace_back(v.StringOrEmpty()); });
  EXPECT_EQ(answers,
            (std::vector<std::string>{
                "Error 열 수 없는 주소", "null", "Error 열 수 없는 주소", "Error 열 수 없는 주소",
                "false", "true", "false", "Error 모르는 칸", "null", "Error 모르는 밝기",
                "Error bad", "\"[]\"", "Error bad arguments", "Error unknown operation Nope",
                "chatHead,chatModels,desktop,devices,email,engines,lang,mcpUrl,online,os,section,"
                "theme,version devices [object Object]"}));
  EXPECT_EQ(opened("table").size(), 1u);

  // A second start's marker is taken and raises the same window.
  testkit::WriteText(dir_ + "/open-window", "", 0600);
  ASSERT_TRUE(testkit::Eventually([&] { return !testkit::PathExists(dir_ + "/open-window"); }));
  auto after = windowsTitled("Pelmora");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, win.id);

  // SIGTERM ends the application cleanly.
  app_->Signal(SIGTERM);
  auto ended = app_->WaitFor(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  EXPECT_EQ(log().find("창 시작 실패"), std::string::npos) << log();
}

TEST_F(WindowE2ETest, AQuickRunThatEndsWhileTheWindowIsClosedRaisesANoticeThatOpensIt) {
  testkit::WriteText(bundle_.Sub("Pelmora.app/Contents/Resources/ui/dist/index.html"), relayPage());
  testkit::WriteText(dir_ + "/desktop-consent.json",
                     R"({"choice":"allowed","at":"2026-01-01T00:00:00Z"})", 0600);
  thumb::testpng::PNGSpec png{.width = 1440, .height = 900};
  png.data.assign(thumb::testpng::pngRowBytes(png) * png.height, 0x5a);
  engine_.Answer({.tool = "desktop_screenshot",
                  .content = {{.type = "image",
                               .data = base::base64::EncodeStd(thumb::testpng::writePNG(png)),
                               .mime_type = "image/png"}}});
  auto server = testkit::NoteServer::Start(bus_ptr_->Address());
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(service_->WaitForConnections(1));
  // At ready the window part asks for the device list.
  ASSERT_EQ(service_->WaitForFrames("devices_watch", 1).size(), 1u);

  // The page: the devices in its state and in the `state` event, one run sent, the window
  // closed.
  testkit::WriteText(dir_ + "/open-window", "", 0600);
  ASSERT_TRUE(testkit::Eventually([&] { return opened("sent").size() == 1; }, 30s))
      << log() << testing::PrintToString(opened(""));
  EXPECT_EQ(opened("sent")[0], "sent?watch=true&send=true");
  const std::string devices =
      R"({"browsers":[{"id":"browser-1","name":"Chrome","os":"darwin","online":true,"brand":"chrome"}],"computers":[{"id":")";
  ASSERT_EQ(opened("first").size(), 1u);
  EXPECT_TRUE(unescape(opened("first")[0]).starts_with("first?devices=" + devices))
      << unescape(opened("first")[0]);
  EXPECT_TRUE(opened("first")[0].ends_with("&refresh=true"));
  ASSERT_FALSE(opened("devices").empty());
  EXPECT_TRUE(unescape(opened("devices")[0]).starts_with("devices?" + devices));
  ASSERT_TRUE(testkit::Eventually([&] { return windowsTitled("Pelmora").empty(); }, 30s));
  ASSERT_EQ(service_->WaitForQuick("chat_send", 1).size(), 1u);
  EXPECT_EQ(service_->CountFrames("quick_unwatch"), 0u);

  // The service ends the run: a notice, reported as sent, and the quick channel let go.
  ASSERT_TRUE(service_->FinishQuick("c1"));
  auto runNote = [&]() -> std::optional<testkit::Note> {
    for (auto& n : (*server)->Notes()) {
      if (n.summary == "Task finished") return n;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(testkit::Eventually([&] { return runNote().has_value(); }, 30s)) << log();
  EXPECT_EQ(runNote()->body, "Sort my inbox");
  auto stats = service_->WaitForNotifyStats(1);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].what + " " + stats[0].kind + " " + stats[0].engine, "sent done pelmora");
  ASSERT_EQ(service_->WaitForFrames("quick_unwatch", 1).size(), 1u);

  // Its click opens the window on the chat, told once; the page's thumbnail comes from the
  // automation engine's screenshot.
  ASSERT_TRUE((*server)->Click(runNote()->id));
  ASSERT_TRUE(testkit::Eventually([&] { return opened("opened").size() == 1; }, 30s)) << log();
  EXPECT_EQ(opened("opened")[0], "opened?chat=c1&again=");
  stats = service_->WaitForNotifyStats(2);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[1].what + " " + stats[1].kind + " " + stats[1].engine, "clicked done pelmora");
  ASSERT_TRUE(testkit::Eventually([&] { return opened("shot").size() == 1; }, 30s)) << log();
  EXPECT_TRUE(
      opened("shot")[0].starts_with("shot?watch=true&ok=true&data=data:image/jpeg;base64,&size="))
      << opened("shot")[0];
  EXPECT_EQ(service_->SpaceWatches(), std::vector<bool>{true});
}

TEST_F(WindowE2ETest, TheWindowShowsTheBuiltPageWhichReachesTheAppThroughTheBinding) {
  // The bundle's own page, as built.
  namespace fs = std::filesystem;
  fs::copy_file(std::string(PELMORA_BUNDLE_PATH) + "/Contents/Resources/ui/dist/index.html",
                bundle_.Sub("Pelmora.app/Contents/Resources/ui/dist/index.html"),
                fs::copy_options::overwrite_existing);
  auto server = testkit::NoteServer::Start(bus_ptr_->Address());
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(service_->WaitForConnections(1));
  ASSERT_EQ(service_->WaitForFrames("devices_watch", 1).size(), 1u);
  EXPECT_EQ(service_->CountFrames("quick_watch"), 0u);

  // The page starts: Hello, then the quick relay's watch through the real binding.
  testkit::WriteText(dir_ + "/open-window", "", 0600);
  ASSERT_TRUE(testkit::Eventually([&] { return windowsTitled("Pelmora").size() == 1; }, 30s))
      << log();
  ASSERT_EQ(service_->WaitForFrames("quick_watch", 1, 30s).size(), 1u) << log();
}

TEST_F(WindowE2ETest, ADarkWindowOpensWithoutALightFrame) {
  namespace fs = std::filesystem;
  fs::copy_file(std::string(PELMORA_BUNDLE_PATH) + "/Contents/Resources/ui/dist/index.html",
                bundle_.Sub("Pelmora.app/Contents/Resources/ui/dist/index.html"),
                fs::copy_options::overwrite_existing);
  testkit::WriteText(dir_ + "/window.json", R"({"theme":"dark"})", 0600);
  auto server = testkit::NoteServer::Start(bus_ptr_->Address());
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(service_->WaitForConnections(1));

  // Every frame of the screen where the window opens (nothing places windows here: at the
  // corner), in grey, a quarter of the size.
  constexpr int kW = 240, kH = 170;
  constexpr size_t kFrame = size_t{kW} * kH;
  const std::string frames = bundle_.Sub("frames.gray");
  proc::Spec grab;
  grab.path = "/usr/bin/ffmpeg";
  grab.args = {"-loglevel",   "error",
               "-f",          "x11grab",
               "-framerate",  "60",
               "-video_size", "960x680",
               "-i",          std::string(std::getenv("DISPLAY")) + "+0,0",
               "-vf",         "scale=240:170,format=gray",
               "-f",          "rawvideo",
               "-y",          frames};
  grab.out = proc::Output::kNull;
  grab.err = proc::Output::kNull;
  auto ff = proc::Child::Start(grab);
  ASSERT_TRUE(ff) << base::ErrorText(ff);
  auto captured = [&] { return fileSize(frames) / kFrame; };
  ASSERT_TRUE(testkit::Eventually([&] { return captured() > 0; }, 30s));

  testkit::WriteText(dir_ + "/open-window", "", 0600);
  ASSERT_TRUE(testkit::Eventually([&] { return windowsTitled("Pelmora").size() == 1; }, 30s))
      << log();
  // The page has its state once it watches the quick view; a little more is kept after.
  ASSERT_EQ(service_->WaitForFrames("quick_watch", 1, 30s).size(), 1u) << log();
  const size_t seen = captured();
  ASSERT_TRUE(testkit::Eventually([&] { return captured() >= seen + 30; }, 30s));
  (*ff)->Stop(SIGTERM, 5s);

  auto win = windowsTitled("Pelmora")[0];
  ASSERT_EQ(std::vector<int>({win.x, win.y, win.w, win.h}), std::vector<int>({0, 0, 960, 680}));
  auto data = testkit::ReadText(frames);
  ASSERT_TRUE(data);
  const size_t n = data->size() / kFrame;
  ASSERT_GT(n, seen);
  // A light frame: most of the window near white (GTK's grey, the page's light colours).
  auto lightShare = [&](size_t i) {
    size_t light = 0;
    for (size_t p = i * kFrame; p < (i + 1) * kFrame; ++p)
      light += static_cast<unsigned char>((*data)[p]) > 200;
    return static_cast<double>(light) / kFrame;
  };
  for (size_t i = 0; i < n; ++i) ASSERT_LT(lightShare(i), 0.5) << "frame " << i << " of " << n;
  // And the window was there: its last frame is the dark page.
  size_t sum = 0;
  for (size_t p = (n - 1) * kFrame; p < n * kFrame; ++p)
    sum += static_cast<unsigned char>((*data)[p]);
  EXPECT_LT(sum / kFrame, 80u);
}

TEST_F(WindowE2ETest, WithoutANotificationServerTheSystemNotifierShowsTheNotice) {
  testkit::WriteText(dir_ + "/desktop-consent.json",
                     R"({"choice":"allowed","at":"2026-01-01T00:00:00Z"})", 0600);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(testkit::Eventually([&] { return !tools_.Calls("osascript").empty(); })) << log();
  EXPECT_NE(log().find("알림을 못 켬, 창은 연다: "), std::string::npos) << log();
  // The window still opens, and the page learns that the notices' state is unknown.
  testkit::WriteText(dir_ + "/open-window", "", 0600);
  ASSERT_TRUE(testkit::Eventually([&] { return windowsTitled("Pelmora").size() == 1; }, 30s))
      << log();
  ASSERT_TRUE(testkit::Eventually([&] { return opened("loaded").size() == 1; }, 30s)) << log();
  EXPECT_EQ(opened("loaded"), std::vector<std::string>{"loaded?zoom=1&notes=unknown&stored="});
}

TEST_F(WindowE2ETest, TheZoomKeysAndTheSavedZoomOnReopening) {
  testkit::WriteText(dir_ + "/window.json", R"({"keep":{"a":[1,2]},"theme":"dark","zoom":1.25})",
                     0600);
  auto server = testkit::NoteServer::Start(bus_ptr_->Address());
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(service_->WaitForConnections(1));
  testkit::WriteText(dir_ + "/open-window", "", 0600);
  ASSERT_TRUE(testkit::Eventually([&] { return windowsTitled("Pelmora").size() == 1; }, 30s))
      << log();
  ASSERT_TRUE(testkit::Eventually([&] { return opened("loaded").size() == 1; }, 30s)) << log();
  EXPECT_EQ(opened("loaded")[0], "loaded?zoom=1.25&notes=on&stored=");
  auto win = windowsTitled("Pelmora")[0];
  EXPECT_EQ(win.w, 960);
  EXPECT_EQ(win.h, 680);

  // Ctrl+plus: the next step, saved with the other members as they were, and told to the page;
  // the window grows to the new smallest size.
  ASSERT_TRUE(sendKey(win.id, "plus", true));
  ASSERT_TRUE(testkit::Eventually([&] { return opened("zoom").size() == 1; }, 30s)) << log();
  EXPECT_EQ(opened("zoom")[0], "zoom?1.5");
  EXPECT_EQ(testkit::ReadText(dir_ + "/window.json"),
            R"({"keep":{"a":[1,2]},"theme":"dark","zoom":1.5})");
  ASSERT_TRUE(testkit::Eventually([&] {
    auto w = windowsTitled("Pelmora");
    return w.size() == 1 && w[0].w == 1080 && w[0].h == 780;
  }));

  // Ctrl+W closes it, and WebKit's processes end with it: a closed window costs nothing beside
  // the tray. The marker opens a new one at the saved zoom.
  ASSERT_FALSE(webkitChildren(app_->Pid()).empty());
  ASSERT_TRUE(sendKey(win.id, "w", true));
  ASSERT_TRUE(testkit::Eventually([&] { return windowsTitled("Pelmora").empty(); }));
  ASSERT_TRUE(testkit::Eventually([&] { return webkitChildren(app_->Pid()).empty(); }, 30s))
      << testing::PrintToString(webkitChildren(app_->Pid()));
  testkit::WriteText(dir_ + "/open-window", "", 0600);
  ASSERT_TRUE(testkit::Eventually([&] { return windowsTitled("Pelmora").size() == 1; }, 30s));
  ASSERT_TRUE(testkit::Eventually([&] { return opened("loaded").size() == 2; }, 30s)) << log();
  // The page's storage outlives the window (its theme lives there).
  EXPECT_EQ(opened("loaded")[1], "loaded?zoom=1.5&notes=on&stored=kept");
  auto again = windowsTitled("Pelmora")[0];
  EXPECT_NE(again.id, win.id);
  EXPECT_EQ(again.w, 1080);
  EXPECT_EQ(again.h, 780);
}

TEST_F(WindowE2ETest, WithoutADisplayNeitherTheWindowsNorTheScreensLibrariesAreLoaded) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  ASSERT_TRUE(service_->WaitForConnections(1));
  ASSERT_TRUE(testkit::Eventually([&] { return log().find("창 시작 실패") != std::string::npos; }));
  EXPECT_NE(log().find(" 창 시작 실패, 창 없이 돈다: 화면에 붙을 수 없음\n"), std::string::npos)
      << log();
  auto maps = testkit::ReadText("/proc/" + std::to_string(app_->Pid()) + "/maps");
  ASSERT_TRUE(maps);
  for (const char* lib : {"libpelmora-shell", "libgtk-3", "libwebkit2gtk", "libnotify",
                          "libpelmora-screen", "libX11", "libpng", "libturbojpeg"}) {
    EXPECT_EQ(maps->find(lib), std::string::npos) << lib;
  }
}

}  // namespace
}  // namespace pelmora::cmd
