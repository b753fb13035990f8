// The GTK window shell on a display: the window's size and screen, and the page's bridge
// through the real binding (a test page calls it and reports back through it).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "cmd/pelmora-app/window/window.h"
#include "internal/base/json.h"
#include "internal/fsx/fsx.h"
#include "internal/testkit/files.h"
#include "internal/testkit/notebus/notebus.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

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
  b.on("measure", () => b.call("Measure", window.innerWidth));
  await b.call("Ping1");
})();
</script></head><body>test</body></html>)";

// The session bus of this test process: the test's own, with a stand-in notification server,
// set before GTK or libnotify connect to any.
class busEnvironment : public ::testing::Environment {
 public:
  // Once per process: GLib keeps its session connection for the life of the process, so the bus
  // outlives repeated runs of the tests.
  void SetUp() override {
    if (bus_) return;
    auto bus = testkit::SessionBus::Start(dir_.path());
    ASSERT_TRUE(bus) << bus.error().Text();
    bus_ = std::move(*bus);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->Address().c_str(), 1);
    auto notes = testkit::NoteServer::Start(bus_->Address());
    ASSERT_TRUE(notes) << notes.error().Text();
    notes_ = std::move(*notes);
  }
  testkit::TempDir dir_;
  std::unique_ptr<testkit::SessionBus> bus_;
  std::unique_ptr<testkit::NoteServer> notes_;
};
busEnvironment* const theBus =
    static_cast<busEnvironment*>(::testing::AddGlobalTestEnvironment(new busEnvironment));

// A bundle with the module and a page, made once: a process loads the module once, as the
// application does.
struct testBundle {
  testkit::TempDir dir;
  std::string exe;
};
const testBundle* theBundle() {
  static const testBundle* b = [] {
    auto* out = new testBundle;
    const std::string contents = out->dir.Sub("Pelmora.app/Contents");
    testkit::MakeDir(contents + "/MacOS");
    testkit::MakeDir(contents + "/Frameworks");
    testkit::WriteText(contents + "/Resources/ui/dist/index.html", kPage);
    auto mod = fsx::ReadFile(PELMORA_SHELL_PATH, 256 << 20);
    if (mod) testkit::WriteText(contents + "/Frameworks/libpelmora-shell.so", *mod, 0755);
    out->exe = contents + "/MacOS/pelmora-app";
    return out;
  }();
  return b;
}

// The shell loaded from the bundle.
class ShellX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (scripts/with-xvfb)";
    auto loaded = loadShell(theBundle()->exe);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    sh_ = *loaded;
  }
  // Ends the run if it is still going after a minute, so a fault fails instead of hanging.
  static guint limit() {
    return g_timeout_add_seconds(
        60,
        +[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }

  std::shared_ptr<shell> sh_;
};

TEST_F(ShellX11Test, WindowZoomAndBridgeThroughTheRealBinding) {
  std::shared_ptr<shell> sh = sh_;
  std::unique_ptr<shellWindow> win;
  std::string report, measured;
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
          // The page at 1.5 times: as wide in its own pixels as the window over 1.5.
          win->SetZoom(1.5);
          win->Emit("measure", "");
        });
        return std::string("null");
      }
      if (name == "Measure") {
        measured = std::string(args);
        sh->Post([&] { win->Close(); });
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
  guint lim = limit();
  ASSERT_TRUE(sh->Run(ev));
  g_source_remove(timer);
  g_source_remove(lim);
  EXPECT_TRUE(closed);
  EXPECT_EQ(report, R"(["{\"r\":[true,[1,\"zwei\",true,[3]],null,\"Error:열 수 없는 주소\"],)"
                    R"(\"got\":[\"first\"]}"])");
  EXPECT_EQ(size, (winSize{960, 680}));
  EXPECT_EQ(measured, "[640]");
  ASSERT_TRUE(area);
  EXPECT_GT(area->w, 0);
  win.reset();
}

TEST_F(ShellX11Test, NoticesReachTheServerAndTheirClicksComeBack) {
  const size_t before = theBus->notes_->Notes().size();
  std::string clicked;
  base::Status started = base::Fail("not run");
  std::thread clicker;
  shellEvents ev;
  ev.noteClicked = [&](const std::string& id) {
    clicked = id;
    sh_->Post([&] { sh_->Quit(); });
  };
  ev.started = [&] {
    started = sh_->NotesStart();
    if (!started) return sh_->Quit();
    EXPECT_TRUE(sh_->Notify("qb-desktop", "Pelmora", "first"));
    EXPECT_TRUE(sh_->Notify("qb-run|c1", "Done", "a run"));
    EXPECT_EQ(sh_->NotesAllowed().value_or(false), true);
    // The person clicks the plain notice, while the main loop runs.
    clicker = std::thread([&] {
      ASSERT_TRUE(
          testkit::Eventually([&] { return theBus->notes_->Notes().size() == before + 2; }));
      EXPECT_TRUE(theBus->notes_->Click(theBus->notes_->Notes()[before].id));
    });
  };
  guint lim = limit();
  ASSERT_TRUE(sh_->Run(ev));
  g_source_remove(lim);
  if (clicker.joinable()) clicker.join();
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ(clicked, "qb-desktop");
  auto all = theBus->notes_->Notes();
  ASSERT_EQ(all.size(), before + 2);
  std::vector<testkit::Note> notes(all.begin() + static_cast<long>(before), all.end());
  EXPECT_EQ(notes[0].summary, "Pelmora");
  EXPECT_EQ(notes[0].body, "first");
  EXPECT_EQ(notes[1].summary, "Done");
  EXPECT_EQ(notes[1].body, "a run");
  EXPECT_EQ(notes[1].actions.at(0), "default");
}

// The tray menu as the desktop's panel reads it over the session bus: the items' texts, boxes
// and states, a changed label and box, and a click that comes back as the person's choice.
std::vector<std::string> menuLayout(GDBusConnection* c, const std::string& owner,
                                    const std::string& path, std::map<std::string, int>* ids) {
  std::vector<std::string> out;
  GVariant* r = g_dbus_connection_call_sync(
      c, owner.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return {"no menu"};
  GVariant* root = g_variant_get_child_value(r, 1);
  GVariant* kids = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
    GVariant* boxed = g_variant_get_child_value(kids, i);
    GVariant* item = g_variant_get_variant(boxed);
    gint32 id;
    GVariant* props;
    GVariant* sub;
    g_variant_get(item, "(i@a{sv}@av)", &id, &props, &sub);
    const gchar* type = nullptr;
    const gchar* label = "";
    const gchar* toggle = nullptr;
    gint32 state = 0;
    gboolean enabled = TRUE, visible = TRUE;
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "toggle-type", "&s", &toggle);
    g_variant_lookup(props, "toggle-state", "i", &state);
    g_variant_lookup(props, "enabled", "b", &enabled);
    g_variant_lookup(props, "visible", "b", &visible);
    std::string line;
    if (type && std::string(type) == "separator") {
      line = "-";
    } else {
      line = label;
      if (toggle) line += state == 1 ? " [x]" : " [ ]";
      if (!enabled) line += " (off)";
      if (ids) (*ids)[label] = id;
    }
    if (visible) out.push_back(line);
    g_variant_unref(props);
    g_variant_unref(sub);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(kids);
  g_variant_unref(root);
  g_variant_unref(r);
  return out;
}

TEST_F(ShellX11Test, TheTrayMenuAsThePanelSeesIt) {
  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(own, nullptr);
  const std::string owner = g_dbus_connection_get_unique_name(own);
  std::vector<std::string> before, after, chosen;
  std::thread panel;
  shellEvents ev;
  ev.started = [&] {
    std::vector<trayItem> items = {
        {.id = "status", .label = "Reconnecting", .enabled = false},
        {},
        {.id = "open", .label = "Open Pelmora"},
        {.id = "desktop", .label = "Computer control", .checkbox = true, .checked = true},
        {},
        {.id = "quit", .label = "Quit"}};
    sh_->Tray(
        "Pelmora", false, items, [&](const std::string& id) { chosen.push_back(id); }, [] {});
    panel = std::thread([&] {
      GDBusConnection* c = g_dbus_connection_new_for_address_sync(
          theBus->bus_->Address().c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      const std::string path = "/org/ayatana/NotificationItem/pelmora/Menu";
      std::map<std::string, int> ids;
      EXPECT_TRUE(testkit::Eventually([&] {
        before = menuLayout(c, owner, path, &ids);
        return before.size() == 6;
      }));
      onMain(*sh_, [&] {
        sh_->TrayLabel("status", "Connected");
        sh_->TrayChecked("desktop", false);
      });
      EXPECT_TRUE(testkit::Eventually([&] {
        after = menuLayout(c, owner, path, nullptr);
        return !after.empty() && after[0] == "Connected (off)";
      }));
      // The panel reports a click on "Open Pelmora".
      GVariant* r = g_dbus_connection_call_sync(
          c, owner.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", ids["Open Pelmora"], "clicked", g_variant_new_int32(0), 0u),
          nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      EXPECT_TRUE(testkit::Eventually([&] {
        bool got = false;
        onMain(*sh_, [&] { got = !chosen.empty(); });
        return got;
      }));
      g_object_unref(c);
      sh_->Post([&] { sh_->Quit(); });
    });
  };
  guint lim = limit();
  ASSERT_TRUE(sh_->Run(ev));
  g_source_remove(lim);
  if (panel.joinable()) panel.join();
  g_object_unref(own);
  EXPECT_EQ(before, (std::vector<std::string>{"Reconnecting (off)", "-", "Open Pelmora",
                                              "Computer control [x]", "-", "Quit"}));
  EXPECT_EQ(after, (std::vector<std::string>{"Connected (off)", "-", "Open Pelmora",
                                             "Computer control [ ]", "-", "Quit"}));
  // Setting the box is no choice; the click is.
  EXPECT_EQ(chosen, std::vector<std::string>{"open"});
}

}  // namespace
}  // namespace pelmora::cmd
