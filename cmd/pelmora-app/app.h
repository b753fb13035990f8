#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "cmd/pelmora-app/chat/chat_side.h"
#include "cmd/pelmora-app/deps.h"
#include "cmd/pelmora-app/update_loop.h"
#include "cmd/pelmora-app/window/relays.h"
#include "internal/base/context.h"
#include "internal/base/latch.h"
#include "internal/base/queue.h"
#include "internal/base/task_group.h"
#include "internal/desktop/service.h"
#include "internal/link/client.h"
#include "internal/proc/proc.h"
#include "internal/terminal/service.h"

namespace pelmora::cmd {

// What the running application asks of its parts: the chat side, computer control, the
// terminal service and the window's relays and notices. newApp fills each with the part built
// for this application; tests fill them with fakes. A part that is not set does nothing.
struct appParts {
  // The chat side and its chat manager.
  std::function<void(const link::ServerMsg&)> chatOnServer;  // ready, chat_gone, acks
  std::function<void()> chatDown;                            // the link went down
  std::function<void()> serverReady;                         // measure and report the engines
  std::function<void(const link::ServerMsg&)> panelSend;
  std::function<void(const link::ServerMsg&)> panelStop;
  std::function<void(link::ServerMsg)> appAction;  // runs on a task of its own
  std::function<void()> chatShutdown;              // once; later calls return at once
  std::function<bool()> chatBusy;

  // Computer control and terminal commands.
  std::function<void()> linkUp;
  std::function<void()> linkDown;
  std::function<void(const link::ServerMsg&)> desktopCall;
  std::function<void(const link::ServerMsg&)> terminalCall;
  std::function<bool()> computerBusy;
  std::function<bool()> terminalBusy;
  std::function<void()> computerClose;
  std::function<void(const std::string& reason)> terminalCloseFor;
  // Stops the terminal commands and background jobs; an empty reason records nothing.
  std::function<void(const std::string& reason)> terminalStopAllFor;
  // Re-reads the grant file while no window can change the grants; returns when the app
  // context ends.
  std::function<void()> watchGrants;

  // The window's relays and the end-of-run notices.
  std::function<void()> watchDevices;
  std::function<void()> watchQuick;
  std::function<void()> watchSpace;
  std::function<void(const link::ServerMsg&)> gotDevices;
  std::function<void(const link::ServerMsg&)> gotQuick;
  std::function<void(const link::ServerMsg&)> gotSpace;
  std::function<void()> resetNotifySwitch;
  std::function<void(const link::ServerMsg&)> gotQuickSettings;

  // Background loops beside the link (the update loop, ...); each returns when the app
  // context ends.
  std::vector<std::function<void()>> loops;
};

// The running application: one per `run`. It owns the link client and the parts for the life
// of the run and ends when the service revokes the computer, another copy takes the link over,
// the run is cancelled, or an update asks for a restart.
//
// THREAD-SAFETY: `mu` guards `email`, `online`, the hooks, and the link context; hooks are read
// under it and called after it is released. Tasks the application starts hold a shared
// reference to it and are joined before `run` returns.
class app : public std::enable_shared_from_this<app> {
 public:
  std::shared_ptr<deps> d;
  base::Context ctx;  // the app context: cancelling it ends every background task
  base::CancelFunc cancel;
  std::shared_ptr<link::Client> client;
  nudgeBox nudge;    // a request to check for updates now, with its reason
  base::Latch gone;  // closed when this computer was unpaired here
  base::Duration unpairWait = std::chrono::seconds(10);

  std::mutex mu;
  std::string email;
  bool online = false;
  std::optional<base::Context> linkCtx;
  base::CancelFunc linkCancel;

  // Window hooks, filled by the window part when it runs; called only when set.
  bool hasWindow = false;
  std::function<void()> onLink;
  std::function<void()> onDesktop;
  std::function<void(const std::string&)> notify;
  std::function<base::Status(const std::string& id, const std::string& title,
                             const std::string& body)>
      notifyRun;
  std::function<base::Result<bool>()> notifyAuth;
  std::function<bool()> windowWatching;
  std::function<void()> closeWindow;
  std::function<void()> raiseWindow;
  std::function<void(const std::string& section)> showWindow;
  std::function<bool(const std::string&)> copyText;
  std::function<void(const std::string& event, const std::string& text)> emitWin;
  std::function<double(double)> zoomWin;
  double zoomAt = 0;  // the zoom in effect for the window, 0 until first set

  // The window settings file's writers take winFileMu; zoomMu lets one zoom change run at a
  // time and is held across the main-thread zoom work, with no other lock.
  std::mutex winFileMu;
  std::mutex zoomMu;

  appParts parts;

  // The permission loop: its tick, and the least time between two re-reads while the setup
  // screen is not being shown. `permFailed` (under mu): the last re-read failed. `windowOpen`
  // (under mu): the window part's answer whether a window is open; absent, none is.
  base::Duration permFast = std::chrono::seconds(1);
  base::Duration permSlow = std::chrono::seconds(60);
  bool permFailed = false;
  std::function<bool()> windowOpen;

  // Computer control: the desktop-tool service (built whether or not it is available here, so
  // the state it reports always reaches the service), started once at the first link-up.
  std::shared_ptr<desktop::Service> computer;
  std::once_flag desktopOnce;
  // Terminal commands, gated by computer control's terminal grant and consent.
  std::shared_ptr<terminal::Service> terminal;

  // The update loop's clock, pace and self-updater operations.
  base::Clock* clock = &base::RealClock();
  updatePace pace;
  updaterOps updater;

  // --- end-of-run notices (notices.cpp); the fields are under mu ---
  struct notifySwitch {
    bool seen = false;  // a quick_settings was applied since the last ready
    int64_t rev = 0;
    bool off = false;
  };
  struct shownRun {
    std::string kind;    // done or error
    std::string engine;  // app or pelmora
  };
  notifySwitch notifySw;
  std::unordered_map<std::string, shownRun> shownRuns;  // shown and not yet clicked, at most 256
  std::string openChat;                                 // the chat a click asked the page to open
  base::TimePoint openChatAt{};

  // The notices' clock: the run watch's.
  base::TimePoint noteNow();
  // Every ready turns the notices on until the service says otherwise.
  void resetNotifySwitch();
  void gotQuickSettings(const link::ServerMsg& m);
  void rememberShown(const std::string& chatId, const std::string& kind, const std::string& engine);
  // A run ended: a notice unless the window is being looked at or the service switched them
  // off. Blocks for as long as the notification and the message write take.
  void runEndNotice(const std::string& chatId, const std::string& kind, const std::string& engine,
                    const std::string& title);
  // A notification was clicked: true when it was an end-of-run notice, which this handled.
  bool runNoteClicked(const std::string& id);
  // The chat a click asked to open within the last 60 s, once; else empty.
  std::string takeOpenChat();

  // --- the window's device, quick and spaces relays (relays.cpp, spaces.cpp) ---
  std::optional<windowDevices> devices;  // under mu: the last device lists, none at first
  // quickMu serialises the quick subscription; it is taken before mu, never after.
  std::mutex quickMu;
  bool unwatchLater = false;  // under quickMu: quick_unwatch is owed once no run is followed
  // The quick runs started from the window, followed to their end.
  std::shared_ptr<runwatch::runWatch> runs;
  // Spaces, under mu: the page watches them, the service's previews are on, the window's
  // generation (one more at every close), the key of the last thumbnail failure logged.
  bool spaceOn = false;
  bool spacePreviews = false;
  uint64_t spaceGen = 0;
  std::string spaceShotErr;
  std::mutex spaceSend;  // keeps space_watch messages in the order of the changes
  // A full-screen screenshot: the PNG bytes, or an error code.
  std::function<std::pair<std::string, std::string>(const base::Context&)> snapScreen;
  base::Duration shotWait = std::chrono::seconds(8);

  // Makes the run watch on a clock and a timer function.
  void watchRuns(base::Clock& clock, runwatch::afterFn after);
  // The window is open.
  bool windowShown();
  void gotDevices(const link::ServerMsg& m);
  void watchDevices();
  bool RefreshDevices();
  // The page's message to the service through the quick channel.
  bool QuickSend(std::string_view msg);
  void gotQuick(const link::ServerMsg& m);
  void peekRun(std::string_view raw);
  bool QuickWatch();
  void unwatchQuick();
  void quickIdle();
  void watchQuick();
  bool spaceWatching();
  base::Status syncSpaceWatch();
  void watchSpace();
  bool closeSpace();
  void unwatchSpace();
  void gotSpace(const link::ServerMsg& m);
  bool SpaceWatch(bool on);
  bool SpaceSend(std::string_view msg);
  // The thumbnail answer as JSON text.
  std::string SpaceShot(std::string_view kind);
  void shotLog(const std::string& key, const std::string& text);

  // The chat side: engine reports, the chat panel's prompts, the window's chat calls. Declared
  // after what it uses, so it goes first when the record ends.
  std::shared_ptr<chatSide> chat;

  // --- the window settings file and the window's chat calls (window_file.cpp, chat_calls.cpp)
  // Brings the window to the front, on a task of its own, when there is one.
  void raise();
  // The path of the window settings file.
  std::string windowFile() const;
  // Sets one member of the window settings file to a JSON value, keeping the others.
  base::Status saveWindow(std::string_view member, std::string_view json);
  // The window's model choice: engine id to model id, only valid entries.
  std::map<std::string, std::string> chatModels();
  // Sets (or, with an empty model, removes) the engine's model choice; "bad" when invalid.
  base::Status setChatModel(std::string_view engine, std::string_view model);
  // The page's calls into the chat side.
  std::string Engines();
  std::string Recheck();
  base::Status Fix(std::string_view action);
  std::string Chats();
  base::Result<std::string> ChatOpen(std::string_view chatId);
  base::Result<std::string> ChatSend(std::string_view chatId, std::string_view engine,
                                     std::string_view model, std::string_view text,
                                     std::string_view attachments, std::string_view target);
  void ChatStop(std::string_view chatId);
  base::Status ChatDelete(std::string_view chatId);
  base::Status SetModel(std::string_view engine, std::string_view model);

  // Offers an exit code to the main loop without waiting; only the first one counts.
  void offerExit(int code);
  std::optional<int> ExitOfferedForTesting();
  // The main loop; answers the exit code (0, or 75 to restart into an updated copy).
  int loop();
  // True while a tool call, a foreground terminal command or chat work is going on.
  bool busy();
  void setOnline(bool on);
  // The link client's link-down callback.
  void down();
  // The service revoked this computer.
  void revoked();
  // The link client's message callback.
  void onMessage(link::ServerMsg m);
  // Checks for updates every 6 hours and when nudged, and restarts into a new copy when idle;
  // returns when the app context ends or a restart was asked for.
  void updateLoop();
  void restartWhenIdle();
  void restartUpdated();
  // Unpairs this computer from the account: true when the service revoked it within
  // unpairWait.
  bool unpair();
  // Removes Pelmora from this computer and ends the application; true when removal succeeded.
  bool uninstall();
  // Returns once no removal is under way: a stop signal must not cut one short.
  void waitRemoval();
  // Starts fn on a task of the application's own; the task holds the application alive.
  void go(std::function<void()> fn);

  // --- computer control (computer.cpp) ---
  // At every link-up: a new link context, the whole state reported, and computer control
  // started at the first one.
  void linkUp();
  // At a link-down: the link context ends, so calls still waiting are not run.
  void linkDown();
  // Starts computer control when the person has allowed it.
  void desktopStart();
  // Switches computer control on or off, as the window, the tray and the consent marker ask.
  void setDesktop(bool on);
  void toggleDesktop();
  // Runs one `desktop_call` on a task of its own and answers it with `desktop_result`.
  void desktopCall(const link::ServerMsg& m);
  // A notice through the window, else through the system.
  void notifyText(const std::string& text);
  // The first notice that agents can run terminal commands, once per app folder.
  void terminalNotice(bool quiet);
  // A recording needs Screen Recording: the setup window, or a notice without one.
  void screenNeeded();
  // Accessibility was lost while computer control is allowed.
  void permLost();
  // Reloads the consent whenever `deny` leaves its marker; returns when the app context ends.
  void consentLoop();
  // --- the permission loop and the setup screen (perm_loop.cpp) ---
  // The window must show its computer-control setup screen.
  bool setup();
  // The setup screen's Allow button.
  void allowFromSetup();
  // One re-read of the privacy permissions; a run of failures is logged once.
  void recheckPerms();
  // Re-reads the permissions while computer control is allowed: every tick while the window
  // shows the setup screen, else once per permSlow; returns when the app context ends.
  void permLoop();
  std::string terminalNoticePath() const;
  std::string terminalNoticeState() const;
  // Waits for every task started with go().
  void waitTasks();

 private:
  friend std::shared_ptr<app> newApp(const base::Context&, std::shared_ptr<deps>,
                                     const std::string&);
  app() = default;
  // The parts end in order: the chat side first, while the link is still up, then the link
  // (endLink), the app context, computer control and the terminal service.
  void shutdownParts(int code, const base::CancelFunc& endLink);
  // saveWindow with winFileMu already held.
  base::Status saveWindowLocked(std::string_view member, std::string_view json);

  std::mutex exitMu_;
  std::condition_variable exitCv_;
  std::optional<int> exitCode_;
  std::optional<base::Error> linkResult_;
  std::mutex removalMu_;  // held for the whole of a removal from the window
  // The login item's unloading, started last by a removal from the window and not waited for:
  // it ends only once this process has.
  std::unique_ptr<proc::Child> unload_;
  base::TaskGroup tasks_;
};

std::shared_ptr<app> newApp(const base::Context& ctx, std::shared_ptr<deps> d,
                            const std::string& token);

// The WebSocket address of the service for an API base.
std::string wsURL(std::string_view api);

// The `run` command.
int runApp(const base::Context& ctx, deps& d, bool afterUpdate);

}  // namespace pelmora::cmd
