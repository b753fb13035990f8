#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/consts/consts.h"
#include "internal/desktop/hooks.h"
#include "internal/link/http_client.h"
#include "internal/schedule/scheduler.h"
#include "internal/selfupdate/self.h"
#include "internal/state/log.h"

namespace pelmora::cmd {

class app;

using Getenv = std::function<std::string(const std::string&)>;

// What the process was started with. The program fills it from the operating system; tests
// fill it by hand to run the command line in-process.
struct Process {
  std::vector<std::string> args;  // without the program's own name
  Getenv getenv;
  std::function<std::vector<std::string>()> environ;
  std::string home;  // empty when the system cannot say
  std::string exe;   // the running executable, links resolved; empty when unknown
  std::function<void(std::string_view)> out;  // standard output
  base::Context ctx;                          // root of every cancellation
  bool watchSignals = false;  // make SIGINT and SIGTERM cancel the run (the program only)
};

// How long the commands wait and how often they look again; zero means the default, so tests
// shorten them.
struct commandPace {
  base::Duration lockRetry{};        // `run --after-update` tries the app lock again: 250 ms
  base::Duration lockPatience{};     // and gives up after 30 s
  base::Duration leftoversWait{};    // pairing waits for leftovers to be removed: 10 s
  base::Duration leftoversPoll{};    // looking again every 100 ms
  base::Duration pairingWait{};      // pairing waits for the person: 11 minutes
  base::Duration pairingPoll{};      // asking the service every 2 s
  base::Duration stoppedCopyWait{};  // setup waits for a stopped older copy to let go: 20 s
  base::Duration uninstallWait{};    // `uninstall` waits for the stopped copy to let go: 20 s
};

// The dependency record: built once per process, shared by reference with every part of the
// application, and not changed after start-up but for the log guard. Everything the rest of the
// application learns from the outside world comes through it.
struct deps : std::enable_shared_from_this<deps> {
  std::string goos;
  std::string home;
  Getenv getenv;
  std::function<std::vector<std::string>()> environ;
  std::string api;
  std::function<void(std::string_view)> out;  // standard output: every line a command prints
  consts::SystemTools tools;                  // the macOS programs, by absolute path
  link::HTTPClient http;                      // pairing: 20 s a request, no redirects
  schedule::Scheduler sched;                  // the login item
  selfupdate::Self self;
  std::function<base::Status(const std::string&)> open;  // opens an address in the browser
  std::function<void(const std::string&)> message;       // one text shown to the person
  std::function<std::string()> deviceName;
  std::function<std::string()> machineID;
  std::function<std::string()> inviteCode;
  std::function<base::Status(const std::string&)> restart;
  std::function<int(std::shared_ptr<app>)> window;  // the window runner; set for `run` only
  bool desktopAvail = false;
  std::function<base::Result<std::string>()> desktopLocate;
  std::function<base::Result<std::string>()> recLocate;
  std::function<void(const std::string&)> notify;  // a plain system notice titled "Pelmora"
  // Computer control's platform probes and clipboard (prodHooks); each may be empty.
  std::function<base::Result<desktop::FrontInfo>()> front;
  std::function<base::Result<base::Duration>()> humanIdle;
  std::function<base::Status(const desktop::FrontInfo&)> activate;
  std::function<base::Result<desktop::PointOwner>(double x, double y)> pointAt;
  std::shared_ptr<desktop::Clipboard> clipboard;
  // The spaces screen's thumbnail ("card" or "view") of a screenshot (PNG), as a JPEG data
  // address; the screen module's, loaded on first use.
  std::function<base::Result<std::string>(std::string_view kind, std::string_view png)> thumbnail;
  std::string appDir;
  std::shared_ptr<state::LogGuard> logGuard;  // `logMu` and `gone`
  commandPace pace;

  // The person's language, "ko" or "en". Read on first use: finding it may run a system
  // program, which commands such as --version never need.
  const std::string& lang() const;
  // The app folder.
  std::string dir() const;
  // One line to the app log, unless the app folder is being removed.
  void log(std::string_view message) const;
  // Prints one line (the text and a line break) to standard output.
  void println(std::string_view line) const;

 private:
  mutable std::once_flag langOnce_;
  mutable std::string lang_;
};

std::shared_ptr<deps> newDeps(const Process& p);
std::shared_ptr<deps> newDepsAt(const Process& p, const std::string& exe);
// Fills the platform hooks of computer control: the osascript probes and pasteboard on macOS;
// elsewhere the X11 layer of the screen module, for the run command when a display can be
// reached.
void prodHooks(deps& d);

// A self-updater record for this person and app folder, without an HTTP client.
selfupdate::Self newSelf(std::string_view goos, std::string_view home, const Getenv& getenv,
                         const std::string& appDir, const std::string& exe);

}  // namespace pelmora::cmd
