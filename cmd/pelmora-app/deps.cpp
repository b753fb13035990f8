#include "cmd/pelmora-app/deps.h"

#include "cmd/pelmora-app/platform.h"
#include "cmd/pelmora-app/computer/screen.h"
#include "internal/desktop/locate.h"
#include "internal/desktop/mac_probes.h"
#include "internal/devicename/devicename.h"
#include "internal/installcode/installcode.h"
#include "internal/machineid/machineid.h"
#include "internal/manifest/client.h"
#include "internal/recorder/locate.h"
#include "internal/state/app_dir.h"
#include "internal/ui/ui.h"

namespace pelmora::cmd {

selfupdate::Self newSelf(std::string_view goos, std::string_view home, const Getenv& getenv,
                         const std::string& appDir, const std::string& exe) {
  selfupdate::Self s;
  s.GOOS = std::string(goos);
  s.GOARCH = std::string(consts::kGOARCH);
  s.Home = std::string(home);
  s.Getenv = getenv;
  s.Exe = [exe]() -> base::Result<std::string> {
    if (exe.empty()) return base::Fail("executable path unknown");
    return exe;
  };
  s.Exec = selfupdate::runCmd;
  s.Out = selfupdate::runOut;
  s.Current = std::string(consts::kVersion);
  s.TeamID = std::string(consts::kTeamID);
  s.names.Dir = appDir;
  return s;
}

std::shared_ptr<deps> newDeps(const Process& p) { return newDepsAt(p, selfExe()); }

std::shared_ptr<deps> newDepsAt(const Process& p, const std::string& exe) {
  auto d = std::make_shared<deps>();
  d->goos = std::string(consts::kGOOS);
  d->home = p.home;
  d->getenv = p.getenv;
  d->environ = p.environ;
  d->api = std::string(consts::kApiBase);
  d->out = p.out;
  d->tools = consts::Tools();
  d->http = link::NewHTTP();
  d->sched = schedule::New(d->goos, d->home, d->getenv);
  d->appDir = state::AppDirFor(d->goos, d->home, d->getenv, exe);
  d->logGuard = std::make_shared<state::LogGuard>();
  d->self = newSelf(d->goos, d->home, d->getenv, d->appDir, exe);
  // The version probe's throw-away record goes without; only this one talks to the network.
  d->self.HTTP = manifest::NewClient();

  std::string goos = d->goos;
  consts::SystemTools tools = d->tools;
  d->open = [goos, tools](const std::string& address) { return openBrowser(goos, tools, address); };
  std::weak_ptr<deps> weak = d;
  d->message = [weak, tools](const std::string& text) {
    auto self = weak.lock();
    if (!self) return;
    auto sink = ui::New(self->lang(), tools, self->out);
    sink->Message(text);
    sink->Close();
  };
  d->notify = [tools](const std::string& text) { ui::Notify(tools, "Pelmora", text); };
  d->restart = [](const std::string&) -> base::Status { return {}; };
  d->deviceName = [goos, tools] { return devicename::Pick(goos, devicename::Read(tools)); };
  std::string appDir = d->appDir;
  d->machineID = [appDir, tools] {
    return machineid::Get(appDir, [tools] { return machineid::Read(tools); });
  };
  d->inviteCode = [goos, exe, tools] { return installcode::Find(goos, exe, tools).value_or(""); };

  d->thumbnail = [exe](std::string_view kind, std::string_view png) -> base::Result<std::string> {
    auto screen = loadScreen(exe);
    if (!screen) return base::Fail(screen.error());
    return (*screen)->Thumbnail(kind, png);
  };

  d->desktopAvail = desktop::Available(goos, exe);
  std::string engineDir = d->appDir + "/engine";
  d->desktopLocate = [goos, exe, engineDir] { return desktop::Locate(goos, exe, engineDir); };
  if (goos == "darwin") {
    d->recLocate = [goos, exe] { return recorder::Locate(goos, exe); };
  }
  return d;
}

void prodHooks(deps& d) {
#if defined(__APPLE__)
  std::string osascript = d.tools.osascript;
  d.front = [osascript] { return desktop::MacFront(osascript); };
  d.humanIdle = [osascript] { return desktop::MacHumanIdle(osascript); };
  d.activate = [osascript](const desktop::FrontInfo& f) {
    return desktop::MacActivate(osascript, f);
  };
  d.pointAt = [osascript](double x, double y) { return desktop::MacPointAt(osascript, x, y); };
  d.clipboard = std::make_shared<desktop::MacClipboard>(osascript, d.dir());
#else
  // Only the running application uses computer control; other commands never open a display.
  if (!d.window || !d.desktopAvail || !d.getenv || d.getenv("DISPLAY").empty()) return;
  auto exe = d.self.Exe ? d.self.Exe() : base::Result<std::string>(base::Fail("no exe"));
  auto screen = exe ? loadScreen(*exe) : base::Fail(exe.error());
  auto opened = screen ? (*screen)->OpenProbes(d.getenv("DISPLAY")) : base::Fail(screen.error());
  if (!opened) {
    d.log("X11 probes unavailable: " + opened.error().Text());
    return;
  }
  std::shared_ptr<screenProbes> layer = *opened;
  d.front = [layer] { return layer->Front(); };
  d.humanIdle = [layer] { return layer->HumanIdle(); };
  d.activate = [layer](const desktop::FrontInfo& f) { return layer->Activate(f); };
  d.pointAt = [layer](double x, double y) { return layer->PointAt(x, y); };
  d.clipboard = layer->Clipboard();
#endif
}

const std::string& deps::lang() const {
  std::call_once(langOnce_, [this] { lang_ = ui::DetectLang(goos, getenv, tools); });
  return lang_;
}

std::string deps::dir() const {
  if (!appDir.empty()) return appDir;
  return state::AppDir(goos, home, getenv);
}

void deps::log(std::string_view message) const {
  if (logGuard) logGuard->log(dir(), message);
}

void deps::println(std::string_view line) const {
  if (!out) return;
  std::string s(line);
  s += '\n';
  out(s);
}

}  // namespace pelmora::cmd
