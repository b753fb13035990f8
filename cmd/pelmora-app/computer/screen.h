#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/desktop/hooks.h"

// What only some runs need of the screen, kept in a module of its own
// (Contents/Frameworks/libpelmora-screen.so) with the libraries it needs: computer control's
// probes on an X11 display (Xlib, XInput2, XFixes) and the spaces screen's thumbnails (libpng,
// TurboJPEG). `run` loads it when a display is there, the thumbnails when first asked; every
// other command starts without these libraries.
namespace pelmora::cmd {

// The probes of real input and the clipboard on one display. Every method may be called from
// any thread.
class screenProbes {
 public:
  virtual ~screenProbes() = default;
  virtual base::Result<desktop::FrontInfo> Front() = 0;
  virtual base::Result<base::Duration> HumanIdle() = 0;
  virtual base::Status Activate(const desktop::FrontInfo& app) = 0;
  virtual base::Result<desktop::PointOwner> PointAt(double x, double y) = 0;
  virtual std::shared_ptr<desktop::Clipboard> Clipboard() = 0;
};

// The module's entry point answers the one instance; it lives as long as the process.
class screenModule {
 public:
  // Connects to the display (DISPLAY when empty) and starts the idle listener and the
  // clipboard; an error when the display or its extensions cannot be reached.
  virtual base::Result<std::shared_ptr<screenProbes>> OpenProbes(const std::string& display) = 0;
  // The spaces screen's thumbnail of a screenshot (PNG) as a JPEG data address: kind "card"
  // or "view". Errors are the bare failure text.
  virtual base::Result<std::string> Thumbnail(std::string_view kind, std::string_view png) = 0;

 protected:
  ~screenModule() = default;
};

// The module beside the program (exe: .../Contents/MacOS/pelmora-app), loaded on the first call;
// later calls answer what the first one did.
base::Result<screenModule*> loadScreen(const std::string& exe);

// A file of the bundle's Frameworks folder for the program at exe; empty when exe is not inside
// a bundle's Contents/MacOS.
std::string frameworksFile(const std::string& exe, std::string_view file);

}  // namespace pelmora::cmd
