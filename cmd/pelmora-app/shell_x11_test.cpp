// The GTK window shell on a display: the window's size and screen, and the page's bridge
// through the real binding (a test page calls it and reports back through it).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <map>

#include "cmd/pelmora-app/window.h"
#include "internal/base/json.h"
#include "internal/fsx/fsx.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::cmd {
namespace {

// The test page: calls the bridge and reports every answer through the operation `Report`.
constexpr std::string_view kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script>
const b = window.pelmoraBridge;
const report = (what) => b.call("Report", what);
(async () => {
  const r = [];
  r.push(typeof b.call === "function" && typeof b.on === "function");
  r.push(await b.call("Echo", 1, "zwei", true, [3]));
  r.push(await b.call("Nothing"));
  try { await b.call("Fail"); r.push("no error"); } catch (e) {
    r.push(e instanceof Error ? "Error:" + e.message : "not an Error");
  }
  const got = [];
  const off = b.on("ping", (t) => { got.push(t); if (got.length === 1) { off(); b.call("Ping2"); } });
  b.on("ping", (t) => { if (t === "second") report(JSON.stringify({r, got})); });
  await b.call("Ping1");
})();
</script></head><body>test</body></html>)";

TEST(ShellX11Test, WindowAndBridgeThroughTheRealBinding) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (scripts/with-xvfb)";
  testkit::TempDir bundle;
  const std::string contents = bundle.Sub("Pelmora.app/Contents");
  testkit::MakeDir(contents + "/MacOS");
  testkit::MakeDir(contents + "/Frameworks");
  testkit::WriteText(contents + "/Resources/ui/dist/index.html", kPage);
  auto mod = fsx::ReadFile(PELMORA_SHELL_PATH, 256 << 20);
  ASSERT_TRUE(mod);
  testkit::WriteText(contents + "/Frameworks/libpelmora-shell.so", *mod, 0755);

  auto loaded = loadShell(contents + "/MacOS/pelmora-app");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  std::shared_ptr<shell> sh = *loaded;

  std::unique_ptr<shellWindow> win;
  std::string report;
  winSize size;
  std::optional<winSize> area;
  bool closed = false;
  shellEvents ev;
  ev.started = [&] {
    winEvents we;
    we.closing = [&] { closed = true; };
    we.call = [&](std::string_view name, std::string_view args) -> base::Result<std::string> {
      if (name == "Echo") return std::string(args);
      if (name == "Nothing") return std::string("null");
      if (name == "Fail") return base::Fail("열 수 없는 주소");
      if (name == "Ping1") {
        win->Emit("ping", "first");
        return std::string("null");
      }
      if (name == "Ping2") {
        win->Emit("ping", "second");
        return std::string("null");
      }
      if (name == "Report") {
        auto doc = base::json::Document::Parse(args);
        report = std::string(doc ? doc->Root().Text() : "?");
        sh->Post([&] {
          size = win->Size();
          area = win->WorkArea();
          win->Close();
        });
        return std::string("null");
      }
      return base::Fail("unknown");
    };
    winOptions o;
    win = sh->NewWindow(o, std::move(we));
    win->Show();
    win->Focus();
  };
  // Closing ends the run: the test's own quit.
  auto quitWhenClosed = [&] {
    if (closed) sh->Quit();
  };
  guint timer = g_timeout_add(
      50,
      +[](gpointer p) -> gboolean {
        (*static_cast<decltype(quitWhenClosed)*>(p))();
        return G_SOURCE_CONTINUE;
      },
      &quitWhenClosed);
  guint limit = g_timeout_add_seconds(
      60,
      +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  ASSERT_TRUE(sh->Run(ev));
  g_source_remove(timer);
  g_source_remove(limit);
  EXPECT_TRUE(closed);
  EXPECT_EQ(report, R"(["{\"r\":[true,[1,\"zwei\",true,[3]],null,\"Error:열 수 없는 주소\"],)"
                    R"(\"got\":[\"first\"]}"])");
  EXPECT_EQ(size, (winSize{960, 680}));
  ASSERT_TRUE(area);
  EXPECT_GT(area->w, 0);
  win.reset();
}

}  // namespace
}  // namespace pelmora::cmd
