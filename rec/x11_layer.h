#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rec/capture.h"
#include "rec/x11_display.h"

namespace pelmora::rec {

// The capture layer on an X11 display (DISPLAY): top-level windows and their stacking, EWMH
// properties, Composite, XShm, XDamage and XRandR.
//
// Windows: the client windows at the top of the tree, found through WM_STATE inside a window
// manager's frames; `windowID` is the client's id, `frame` its area in root coordinates. A
// window's layer is 0 unless its type is a dock (20) or a notification (21), the desktop
// (far below), or it is override-redirect (101: menus and tooltips the window manager never
// sees). The owning application comes from WM_CLASS (bundle identifier through the class
// table) and _NET_WM_PID; without WM_CLASS there is none. Screens are the RandR monitors at a
// scale of 1.
//
// THREAD SAFETY: thread-safe; calls are serialised. Streams use connections of their own.
class X11Layer : public CaptureLayer {
 public:
  // Connects on first use; without a display every call fails or answers nothing.
  X11Layer();
  ~X11Layer() override;

  std::expected<ShareableContent, PlatformError> shareableContent() override;
  std::optional<std::vector<WindowListEntry>> windowList(uint32_t options,
                                                         uint32_t windowID) override;
  bool accessibilityTrusted() override;
  std::optional<std::vector<AXWindow>> applicationWindows(int32_t pid) override;
  void unminimize(uint32_t windowID) override;
  bool raise(uint32_t windowID) override;
  void activate(uint32_t windowID) override;
  std::vector<Screen> screens() override;
  std::optional<Screen> mainScreen() override;
  std::expected<std::unique_ptr<Stream>, PlatformError> makeStream(
      const ShareableWindow& window, const StreamConfiguration& config,
      std::shared_ptr<StreamDelegate> delegate) override;

 private:
  struct TopLevel {
    Window top;                 // the child of the root
    Window client;              // the application's window (the top itself without a frame)
    XWindowAttributes attrs{};  // of the top
  };
  // Connects when needed; nullptr without a display.
  XConnection* connection(PlatformError* error = nullptr);
  // The children of the root with their clients, bottom to top.
  std::vector<TopLevel> topLevels(XConnection& x);
  Window clientOf(XConnection& x, Window top);
  std::optional<Window> topOf(XConnection& x, Window w);
  int64_t layerOf(XConnection& x, const TopLevel& t);
  std::optional<double> alphaOf(XConnection& x, const TopLevel& t);
  std::optional<Rect> frameOf(XConnection& x, Window w);
  std::optional<int32_t> pidOf(XConnection& x, Window w);
  bool wmSupports(XConnection& x, Atom what);

  std::mutex mu_;
  std::unique_ptr<XConnection> x_;
};

}  // namespace pelmora::rec
