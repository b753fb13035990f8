#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pelmora-app/window/winfile.h"
#include "internal/base/error.h"
#include "internal/base/latch.h"

// The webview application shell as the window part sees it: the main thread, one kind of
// window, the tray item with its menu, the clipboard and system notifications. The GTK module
// implements it; tests use a fake. Nothing here knows the application.
namespace pelmora::cmd {

// Keys the window answers: the zoom, reload, full-screen, close and quit accelerators.
enum class winKey { zoomReset, zoomIn, zoomOut, reload, forceReload, fullScreen, close, quit };

struct rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const rgb&) const = default;
};

struct winOptions {
  std::string name = "main";
  std::string title = "Pelmora";
  std::string url = "/";
  winSize size{kWinWidth, kWinHeight};
  winSize min{kWinMinWidth, kWinMinHeight};
  rgb background;
};

// What a window tells the application. Set before the window is made; called on the main
// thread unless said otherwise.
struct winEvents {
  std::function<void()> closing;  // the person closed it; the window is going away
  std::function<void(winKey)> key;
  // The page called an operation: the name and its arguments as a JSON list; answers the
  // result's JSON text or an error whose text the page gets. Called on a task of the shell's
  // own, several at once.
  std::function<base::Result<std::string>(std::string_view name, std::string_view args)> call;
};

// One window. Every operation runs on the main thread, but for Emit.
class shellWindow {
 public:
  virtual ~shellWindow() = default;
  virtual void Show() = 0;
  virtual void Focus() = 0;
  // Asks the window to close, as the person would: the closing event follows.
  virtual void Close() = 0;
  virtual bool Focused() = 0;
  virtual bool Maximised() = 0;
  virtual bool Fullscreen() = 0;
  virtual bool Minimised() = 0;
  virtual winSize Size() = 0;
  virtual void SetSize(winSize s) = 0;
  virtual void SetMinSize(winSize s) = 0;
  // The work area of the window's screen, when known.
  virtual std::optional<winSize> WorkArea() = 0;
  virtual void SetZoom(double z) = 0;
  virtual void Reload(bool force) = 0;
  virtual void ToggleFullscreen() = 0;
  // Any thread: sends an event with one text to the page.
  virtual void Emit(const std::string& name, const std::string& text) = 0;
};

struct trayItem {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
  bool checkbox = false;
  bool checked = false;
};

struct shellEvents {
  std::function<void()> started;   // once, on the main thread, when the loop runs
  std::function<void()> shutdown;  // once, on the main thread, while the shell ends
  // A notification's default action: its identifier. Called on any thread.
  std::function<void(const std::string& id)> noteClicked;
  // A line of the shell's own warnings and errors.
  std::function<void(const std::string& line)> log;
};

class shell {
 public:
  virtual ~shell() = default;
  // Runs the main loop on the calling thread (the main thread) until Quit.
  virtual base::Status Run(shellEvents ev) = 0;
  // Main thread: ends the main loop; the shutdown event runs before Run returns.
  virtual void Quit() = 0;
  // Any thread: runs fn on the main thread later. A function that never runs (the shell has
  // ended) is destroyed instead, so what it holds is let go either way.
  virtual void Post(std::function<void()> fn) = 0;
  virtual bool OnMain() = 0;

  // Main thread.
  virtual std::unique_ptr<shellWindow> NewWindow(const winOptions& o, winEvents ev) = 0;
  virtual bool Dark() = 0;
  virtual bool CopyText(const std::string& text) = 0;
  // The tray item with its menu; `choose` gets the id of a chosen item, `activate` runs on a
  // click on the item itself where the system has one.
  virtual void Tray(const std::string& tooltip, bool dot, const std::vector<trayItem>& items,
                    std::function<void(const std::string& id)> choose,
                    std::function<void()> activate) = 0;
  virtual void TrayLabel(const std::string& id, const std::string& label) = 0;
  virtual void TrayChecked(const std::string& id, bool checked) = 0;
  virtual void TrayDot(bool dot) = 0;

  // System notifications; any thread.
  virtual base::Status NotesStart() = 0;
  virtual base::Status NotesStop() = 0;
  virtual base::Status Notify(const std::string& id, const std::string& title,
                              const std::string& body) = 0;
  virtual base::Result<bool> NotesAllowed() = 0;
  virtual base::Status NotesAsk() = 0;
};

// Runs fn on the shell's main thread and waits for it; at once when called there. Answers
// false when fn never ran because the shell had ended.
inline bool onMain(shell& sh, std::function<void()> fn) {
  if (sh.OnMain()) {
    fn();
    return true;
  }
  // The latch closes when the posted function is gone: run, or dropped by an ended shell.
  struct gone {
    std::shared_ptr<base::Latch> l = std::make_shared<base::Latch>();
    ~gone() { l->Close(); }
  };
  auto ran = std::make_shared<bool>(false);
  std::shared_ptr<base::Latch> latch;
  {
    auto g = std::make_shared<gone>();
    latch = g->l;
    sh.Post([g, ran, fn = std::move(fn)] {
      fn();
      *ran = true;
    });
  }
  latch->Wait();
  return *ran;
}

}  // namespace pelmora::cmd
