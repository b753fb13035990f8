#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

// What the desktop-tool service asks of the platform and of its neighbours: the probes and the
// clipboard of real input and paste, and recording control.
namespace pelmora::desktop {

// The front app, and the owners of the windows on screen.
struct FrontInfo {
  int64_t PID = 0;  // 0 when there is no front app
  std::string Name;
  std::string BundleID;
  std::vector<std::string> Owners;  // distinct owner names of the visible windows, in order
};

// The owner of the topmost window at a screen point.
struct PointOwner {
  int64_t PID = 0;  // 0 when no window was found
  std::string Owner;
};

// One form of the clipboard's contents kept in memory: the name it is asked for by, the type
// and format its owner answered with, and the data (format 32 items as longs).
struct ClipForm {
  std::string target;
  std::string type;
  int format = 8;
  std::string bytes;
};

// A kept copy of the person's clipboard.
struct ClipSaved {
  std::string Path;  // the file holding it; empty when nothing was kept
  // Where the copy is kept in memory instead (the X11 layer): every form; none when nothing
  // was kept.
  std::shared_ptr<const std::vector<ClipForm>> Forms;
};

// The person's clipboard, for the real paste. The change count changes whenever the
// clipboard's contents change.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual base::Result<int64_t> Change() = 0;
  virtual void Discard(const ClipSaved& saved) = 0;
  // "restored", "changed" or "not_kept"; `change` -1 restores without the change test.
  virtual base::Result<std::string> Restore(const ClipSaved& saved, int64_t change) = 0;
  virtual base::Result<ClipSaved> Save() = 0;
  virtual base::Result<int64_t> Set(std::string_view text) = 0;
};

// A `desktop_record` call's arguments: name -> raw JSON value.
using recordArgs = std::map<std::string, std::string, std::less<>>;

// What one recording action answered.
struct recordOutcome {
  std::string text;        // a JSON object for the remote model
  bool isError = false;    // the action failed; its code is the text's `error`
  bool screenOff = false;  // macOS Screen Recording is not granted
};

// Recording control, behind the desktop-tool service.
class Recorder {
 public:
  virtual ~Recorder() = default;
  // A recording has not finished yet.
  virtual bool Busy() = 0;
  // Refuses further recordings and stops the current one (the application is ending).
  virtual void Close() = 0;
  // Stops the current recording (computer control was switched off).
  virtual void Halt() = 0;
  // Runs one `desktop_record` action.
  virtual recordOutcome Record(const base::Context& ctx, const recordArgs& args) = 0;
};

}  // namespace pelmora::desktop
