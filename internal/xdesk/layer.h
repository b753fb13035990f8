#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/desktop/hooks.h"

// The probes of real input and the clipboard on an X11 display: which app is in front, how long
// the person has been idle, bringing an app back to the front, the owner of the window at a
// screen point, and the CLIPBOARD selection.
//
// An app here is a top-level window's client: its name and bundle identifier come from the
// class of WM_CLASS (the bundle identifier through the shared class table), its process from
// _NET_WM_PID.
namespace pelmora::xdesk {

class conn;

// THREAD SAFETY: every method may be called from any thread. The probe connection is guarded by
// `mu_`; the idle listener and the clipboard have connections and tasks of their own, which the
// destructor stops and joins.
class Layer {
 public:
  // Connects to the display (DISPLAY when `display` is empty) and starts the idle listener and
  // the clipboard's task; an error when the display or its XInput2 or XFixes extensions cannot
  // be reached.
  static base::Result<std::shared_ptr<Layer>> Open(const std::string& display = "");
  ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // The front app: _NET_ACTIVE_WINDOW when a window manager announces itself, else the input
  // focus's top-level window; Owners are the apps of the viewable top-level windows of at least
  // 2x2, top first.
  base::Result<desktop::FrontInfo> Front();
  // The time since the last raw key or button press (wheel buttons excluded); before the first,
  // the time since the listener started.
  base::Result<base::Duration> HumanIdle();
  // Brings the app's window back to the front; "already" in front or "gone" are success too.
  base::Status Activate(const desktop::FrontInfo& app);
  // The app of the topmost viewable top-level window containing the point.
  base::Result<desktop::PointOwner> PointAt(double x, double y);
  // The CLIPBOARD selection, kept in memory.
  std::shared_ptr<desktop::Clipboard> Clipboard() const { return clip_; }
  // Raw key and button presses the listener has handled, wheel ones included (for tests that
  // must know an event has been seen).
  uint64_t seenForTesting() const { return seen_.load(); }

 private:
  Layer() = default;
  void listen();

  std::mutex mu_;
  std::unique_ptr<conn> probe_;  // guarded by mu_

  std::unique_ptr<conn> idleConn_;  // the listener's only
  int xiOpcode_ = 0;
  std::atomic<uint64_t> seen_{0};
  int stopFd_ = -1;  // an eventfd that wakes the listener to stop
  std::mutex idleMu_;
  base::TimePoint started_;                   // guarded by idleMu_
  std::optional<base::TimePoint> lastHuman_;  // guarded by idleMu_

  std::shared_ptr<desktop::Clipboard> clip_;
  base::TaskGroup tasks_;  // the listener; declared last, so joined first
};

}  // namespace pelmora::xdesk
