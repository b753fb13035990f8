// pelmora-window-shots OUT_DIR: a picture of every screen of the window page, in both themes, at
// the window's first size (960 × 680) and at its smallest (720 × 520), taken in the real window
// of the built application (WebKitGTK) on the display $DISPLAY names (scripts/window-shots runs
// it on Xvfb). The application runs against the development service with a fresh home folder;
// the screens are filled by working the page as a person would (page_driver_test.h), and each
// picture is grabbed from the display with ffmpeg. A test build's tool; nothing here ships.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cmd/pelmora-app/window/page_driver_test.h"
#include "cmd/pelmora-app/window/x11_windows_test.h"
#include "internal/link/token.h"
#include "internal/proc/proc.h"
#include "internal/state/app_dir.h"
#include "internal/testkit/devservice/devservice.h"
#include "internal/testkit/devservice/test_values.h"
#include "internal/testkit/files.h"
#include "internal/testkit/standins.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;

struct size2 {
  int w, h;
};
constexpr size2 kSizes[] = {{960, 680}, {720, 520}};

// One screen: the steps that show it, those that fill it the first time, and those that bring
// back what the first time showed.
struct screenShot {
  std::string name;
  std::string show;
  std::string fill;
  std::string again;
};

const std::vector<screenShot>& screens() {
  static const std::vector<screenShot> all = {
      {"computer", R"([["click","[data-section=computer]"]])", ""},
      {"quick",
       // The head takes a moment to be chosen; a prompt typed before lands in the other head.
       R"([["click","[data-section=quick]"],["click","[data-testid=quick-head-pelmora]"],)"
       R"(["wait","[data-testid=quick-head-pelmora][aria-selected=true]"]])",
       R"([["fill","[data-testid=quick-input]","Sort my inbox and flag anything from my manager"],)"
       R"(["key","[data-testid=quick-input]","Enter"],)"
       R"(["waitText","[data-testid=quick-items]","You said:"]])",
       R"([["click","[data-testid=quick-chats] button"],)"
       R"(["waitText","[data-testid=quick-items]","You said:"]])"},
      {"quick-local",
       R"([["click","[data-section=quick]"],["click","[data-testid=quick-head-claude]"],)"
       R"(["wait","[data-testid=quick-head-claude][aria-selected=true]"],)"
       R"(["wait","[data-testid=quick-engine-status]"]])",
       ""},
      // With no routine yet the form stands open on its own; once one is saved, the list shows.
      {"routines",
       R"([["click","[data-section=routines]"],)"
       R"(["wait","[data-testid=routines-list]"]])",
       R"([["fill","[data-testid=routine-name]","Morning inbox"],)"
       R"(["fill","[data-testid=routine-text]","Sort my inbox and summarise what needs me today"],)"
       R"(["click","[data-testid=routine-save]"],["wait","[data-testid=routine]"]])",
       R"([["wait","[data-testid=routine]"]])"},
      {"devices", R"([["click","[data-section=devices]"],["wait","[data-testid=device]"]])",
       R"([["click","[data-testid=invite-open]"],["wait","[data-testid=invite-url]"]])"},
      {"agent", R"([["click","[data-section=agent]"],["wait","[data-testid=agent-message]"]])", ""},
      {"spaces", R"([["click","[data-section=spaces]"],["wait","[data-testid=space-card]"]])",
       R"([["click","[data-id=browser-1] [data-testid=space-tabs]"],)"
       R"(["wait","[data-testid=space-window]"]])"},
      {"usage",
       R"([["click","[data-section=usage]"],["wait","[data-testid=usage][data-status=ready]"]])",
       ""},
      {"settings",
       R"([["click","[data-section=settings]"],["wait","[data-testid=profile][data-status=ready]"]])",
       ""},
  };
  return all;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "window-shots: %s\n", why.c_str());
  return 1;
}

// One run of the application in one theme.
class shotsRun {
 public:
  shotsRun(std::string out, std::string theme) : out_(std::move(out)), theme_(std::move(theme)) {}

  int run() {
    dir_ = state::AppDir("darwin", home_.path(), [](const std::string&) { return ""; });
    if (!link::SaveToken(dir_, "tok-shots")) return fail("no token");
    testkit::WriteText(dir_ + "/window.json", R"({"theme":")" + theme_ + R"("})", 0600);
    svc_ = std::make_unique<testkit::DevService>(testkit::DevServiceOptions{
        .port = testkit::kTestServicePort, .token = "tok-shots", .user_email = "mia@example.com"});
    if (auto st = svc_->Start(); !st) return fail("the development service: " + st.error().Text());
    svc_->SetDevices(
        {{.id = "browser-1", .name = "Chrome", .os = "darwin", .online = true, .brand = "chrome"},
         {.id = "browser-2", .name = "Work Edge", .os = "windows", .brand = "edge"}},
        {{.id = "computer-1", .name = "Mia's Mac", .os = "darwin", .online = true, .self = true},
         {.id = "computer-2", .name = "Studio", .os = "darwin", .locked = true}});

    namespace fs = std::filesystem;
    fs::copy(PELMORA_BUNDLE_PATH, bundle_.Sub("Pelmora.app"),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (!pageDriver::Install(bundle_.Sub("Pelmora.app/Contents/Resources/ui/dist"))) {
      return fail("no page in the bundle");
    }
    testkit::MakeDir(runtime_.path());
    ::chmod(runtime_.path().c_str(), 0700);
    driver_ = std::make_unique<pageDriver>(*svc_, tools_);

    proc::Spec spec;
    spec.path = bundle_.Sub("Pelmora.app/Contents/MacOS/pelmora-app");
    spec.args = {"run"};
    spec.env = {"HOME=" + home_.path(), "PATH=/usr/bin:/bin", "PELMORA_UPDATER_LANG=en",
                "DISPLAY=" + std::string(std::getenv("DISPLAY")),
                "XDG_RUNTIME_DIR=" + runtime_.path()};
    spec.out = proc::Output::kNull;
    spec.err = proc::Output::kNull;
    auto child = proc::Child::Start(spec);
    if (!child) return fail("the application: " + base::ErrorText(child));
    app_ = std::move(*child);
    const int code = shoot();
    app_->Signal(SIGTERM);
    (void)app_->WaitFor(30s);
    svc_->Stop();
    return code;
  }

 private:
  int shoot() {
    if (!svc_->WaitForConnections(1)) return fail("the application did not connect");
    testkit::WriteText(dir_ + "/open-window", "", 0600);
    if (!driver_->WaitLoaded(1)) return fail("the page did not load");
    if (!testkit::Eventually([&] { return windowsTitled("Pelmora").size() == 1; }, 30s)) {
      return fail("no window");
    }
    win_ = windowsTitled("Pelmora")[0].id;

    // A first start: computer control waits for the person.
    for (auto s : kSizes) {
      if (int c = grab("00-setup", s, R"([["wait","[data-testid=setup-allow-button]"]])")) return c;
    }
    if (!step(
            R"([["click","[data-testid=setup-allow-button]"],["wait","[data-testid=grants]"]])")) {
      return 1;
    }
    int n = 1;
    for (auto s : kSizes) {
      n = 1;
      for (const auto& sc : screens()) {
        std::string steps = sc.show;
        const std::string& more = s.w == kSizes[0].w ? sc.fill : sc.again;
        if (!more.empty()) {
          steps.pop_back();
          steps += "," + more.substr(1);
        }
        char name[64];
        std::snprintf(name, sizeof name, "%02d-%s", n++, sc.name.c_str());
        if (int c = grab(name, s, steps)) return c;
      }
    }
    return 0;
  }

  bool step(const std::string& steps) {
    auto r = driver_->Do(steps);
    if (!r.error.empty()) {
      fail(theme_ + ": " + r.error + " in " + steps);
      return false;
    }
    return true;
  }

  // Shows the screen at this size and takes its picture from the display.
  int grab(const std::string& name, size2 s, const std::string& steps) {
    if (!resizeWindow(win_, s.w, s.h))
      return fail("the window did not take " + std::to_string(s.w));
    std::string all = steps;
    all.pop_back();
    all += R"(,["top"],["settle"]])";
    const bool shown = step(all);
    auto at = windowOrigin(win_);
    if (!at) return fail("the window is gone");
    // A screen that did not come as asked is taken all the same, under a name of its own, to
    // show what the window showed instead.
    const std::string file = out_ + "/" + theme_ + "-" + std::to_string(s.w) + "x" +
                             std::to_string(s.h) + "-" + name + (shown ? "" : "-failed") + ".png";
    proc::Spec grab{.path = "/usr/bin/ffmpeg",
                    .args = {"-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
                             "-video_size", std::to_string(s.w) + "x" + std::to_string(s.h), "-i",
                             std::string(std::getenv("DISPLAY")) + "+" + std::to_string(at->x) +
                                 "," + std::to_string(at->y),
                             "-frames:v", "1", "-y", file}};
    auto r = proc::Run(grab, {.timeout = 60s});
    if (!r || !r->status.Success()) {
      return fail("ffmpeg did not take " + file + (r ? ": " + r->err : std::string()));
    }
    std::printf("%s\n", file.c_str());
    return shown ? 0 : 1;
  }

  std::string out_, theme_, dir_;
  testkit::TempDir home_, bundle_, runtime_;
  testkit::StandIns tools_{home_.Sub(".standins"), false};
  std::unique_ptr<testkit::DevService> svc_;
  std::unique_ptr<pageDriver> driver_;
  std::unique_ptr<proc::Child> app_;
  uint64_t win_ = 0;
};

}  // namespace
}  // namespace pelmora::cmd

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pelmora-window-shots OUT_DIR (on a display)\n");
    return 2;
  }
  if (std::getenv("DISPLAY") == nullptr) return pelmora::cmd::fail("no DISPLAY");
  std::filesystem::create_directories(argv[1]);
  for (const char* theme : {"light", "dark"}) {
    if (int c = pelmora::cmd::shotsRun(argv[1], theme).run()) return c;
  }
  return 0;
}
