#pragma once

// A shell for tests: its main thread is the one that calls Run, and every window, tray and
// notification operation is recorded.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "cmd/pelmora-app/window/shell.h"

namespace pelmora::cmd {

class fakeShell;

class fakeWindow : public shellWindow {
 public:
  fakeWindow(fakeShell& sh, winOptions o, winEvents ev)
      : sh_(sh), opts(std::move(o)), ev(std::move(ev)) {
    size = opts.size;
    min = opts.min;
  }
  void Show() override;
  void Focus() override;
  void Close() override;
  bool Focused() override { return focused; }
  bool Maximised() override { return maximised; }
  bool Fullscreen() override { return fullscreen; }
  bool Minimised() override { return minimised; }
  winSize Size() override { return size; }
  void SetSize(winSize s) override;
  void SetMinSize(winSize s) override { min = s; }
  std::optional<winSize> WorkArea() override;
  void SetZoom(double z) override { zoom = z; }
  void Reload(bool force) override;
  void ToggleFullscreen() override { fullscreen = !fullscreen; }
  void Emit(const std::string& name, const std::string& text) override;

  fakeShell& sh_;
  winOptions opts;
  winEvents ev;
  // Touched on the main thread only.
  winSize size, min;
  double zoom = 0;
  int sizeSets = 0;
  bool focused = false, maximised = false, fullscreen = false, minimised = false;
};

class fakeShell : public shell {
 public:
  // Knobs, set before Run.
  std::optional<winSize> workArea = winSize{1920, 1080};
  bool dark = false;
  std::optional<std::string> notesFail;  // NotesStart fails with this text
  std::optional<std::string> postFail;   // Notify fails with this text
  std::optional<std::string> runFail;    // Run fails with this text, before starting

  base::Status Run(shellEvents ev) override {
    {
      std::lock_guard lk(mu_);
      main_ = std::this_thread::get_id();
      ev_ = ev;
    }
    if (runFail) return base::Fail(*runFail);
    Post([ev] {
      if (ev.started) ev.started();
    });
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty() || quit_; });
        if (quit_) break;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
    if (ev.shutdown) ev.shutdown();
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      left.swap(queue_);
      windows_.clear();
    }
    return {};
  }
  void Quit() override {
    std::lock_guard lk(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  void Post(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    if (ended_) return;  // fn is destroyed here
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  bool OnMain() override {
    std::lock_guard lk(mu_);
    return main_ == std::this_thread::get_id();
  }
  std::unique_ptr<shellWindow> NewWindow(const winOptions& o, winEvents ev) override {
    auto w = std::make_unique<fakeWindow>(*this, o, std::move(ev));
    std::lock_guard lk(mu_);
    windows_.push_back(w.get());
    record("new");
    return w;
  }
  bool Dark() override { return dark; }
  bool CopyText(const std::string& text) override {
    std::lock_guard lk(mu_);
    clipboard = text;
    return true;
  }
  void Tray(const std::string& tooltip, bool dot, const std::vector<trayItem>& items,
            std::function<void(const std::string&)> choose,
            std::function<void()> activate) override {
    std::lock_guard lk(mu_);
    trayTip = tooltip;
    trayDot = dot;
    tray = items;
    trayBuilt = items;
    choose_ = std::move(choose);
    activate_ = std::move(activate);
  }
  void TrayLabel(const std::string& id, const std::string& label) override {
    std::lock_guard lk(mu_);
    for (auto& i : tray) {
      if (i.id == id) i.label = label;
    }
    record("label:" + label);
  }
  void TrayChecked(const std::string& id, bool checked) override {
    std::lock_guard lk(mu_);
    for (auto& i : tray) {
      if (i.id == id) i.checked = checked;
    }
    record(std::string("checked:") + (checked ? "on" : "off"));
  }
  void TrayDot(bool d) override {
    std::lock_guard lk(mu_);
    trayDot = d;
    record(std::string("dot:") + (d ? "on" : "off"));
  }
  base::Status NotesStart() override {
    if (notesFail) return base::Fail(*notesFail);
    return {};
  }
  base::Status NotesStop() override { return {}; }
  base::Status Notify(const std::string& id, const std::string& title,
                      const std::string& body) override {
    if (postFail) return base::Fail(*postFail);
    std::lock_guard lk(mu_);
    record("note:" + id + "|" + title + "|" + body);
    return {};
  }
  base::Result<bool> NotesAllowed() override { return true; }
  base::Status NotesAsk() override {
    std::lock_guard lk(mu_);
    record("ask");
    return {};
  }

  // --- for the test ---
  // Runs fn on the main thread and waits; false once the shell has ended.
  bool OnMainWait(std::function<void()> fn) { return onMain(*this, std::move(fn)); }
  // Chooses a tray item as the person would (on the main thread).
  void Choose(const std::string& id) {
    std::function<void(const std::string&)> c;
    {
      std::lock_guard lk(mu_);
      c = choose_;
    }
    Post([c, id] { c(id); });
  }
  void Click(const std::string& id) {
    std::function<void(const std::string&)> c;
    {
      std::lock_guard lk(mu_);
      c = ev_.noteClicked;
    }
    c(id);
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += e.starts_with(prefix);
    return n;
  }
  // The window the application last made and has not closed (main-thread snapshot).
  std::vector<fakeWindow*> Windows() {
    std::lock_guard lk(mu_);
    return windows_;
  }
  void forget(fakeWindow* w) {
    std::lock_guard lk(mu_);
    std::erase(windows_, w);
  }
  void record(std::string e) { events_.push_back(std::move(e)); }  // under mu_

  std::mutex mu_;
  std::string clipboard, trayTip;
  bool trayDot = false;
  std::vector<trayItem> tray, trayBuilt;  // now, and as last built
  std::vector<std::pair<std::string, std::string>> emitted;

 private:
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false, ended_ = false;
  std::thread::id main_;
  shellEvents ev_;
  std::function<void(const std::string&)> choose_;
  std::function<void()> activate_;
  std::vector<fakeWindow*> windows_;
  std::vector<std::string> events_;
};

inline void fakeWindow::Show() {
  std::lock_guard lk(sh_.mu_);
  sh_.record("show");
}
inline void fakeWindow::Focus() {
  focused = true;
  std::lock_guard lk(sh_.mu_);
  sh_.record("focus");
}
inline void fakeWindow::Close() {
  {
    std::lock_guard lk(sh_.mu_);
    sh_.record("close");
  }
  sh_.forget(this);
  if (ev.closing) ev.closing();
}
inline void fakeWindow::SetSize(winSize s) {
  size = s;
  ++sizeSets;
}
inline std::optional<winSize> fakeWindow::WorkArea() { return sh_.workArea; }
inline void fakeWindow::Reload(bool force) {
  std::lock_guard lk(sh_.mu_);
  sh_.record(force ? "reload:force" : "reload");
}
inline void fakeWindow::Emit(const std::string& name, const std::string& text) {
  std::lock_guard lk(sh_.mu_);
  sh_.emitted.emplace_back(name, text);
}

}  // namespace pelmora::cmd
