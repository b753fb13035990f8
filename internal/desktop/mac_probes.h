#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/desktop/hooks.h"

// The macOS probes of real input and the macOS pasteboard, reached through JavaScript for
// Automation scripts run by osascript. Each look runs a new child under its time limit.
namespace pelmora::desktop {

// Runs `osascript -l JavaScript -e <script> <args...>` under the time limit; the answer is its
// standard output trimmed of white space. A run that cannot start, fails or times out is an
// error.
base::Result<std::string> jxa(const std::string& osascript, std::string_view script,
                              const std::vector<std::string>& args, base::Duration limit);

// The front app and the owners of the windows on screen.
base::Result<FrontInfo> MacFront(const std::string& osascript);
// The time since the last key, modifier or mouse-button event of the person.
base::Result<base::Duration> MacHumanIdle(const std::string& osascript);
// Brings the app back to the front: "already", "gone" or "activated" are success.
base::Status MacActivate(const std::string& osascript, const FrontInfo& app);
// The owner of the topmost window at a screen point.
base::Result<PointOwner> MacPointAt(const std::string& osascript, double x, double y);

// The general pasteboard, with its kept copies and the text to paste in short-lived files of
// mode 0600 in `Dir` (the system's temporary folder when empty).
class MacClipboard : public Clipboard {
 public:
  MacClipboard(std::string osascript, std::string dir)
      : Dir(std::move(dir)), osascript_(std::move(osascript)) {}

  base::Result<int64_t> Change() override;
  void Discard(const ClipSaved& saved) override;
  base::Result<std::string> Restore(const ClipSaved& saved, int64_t change) override;
  base::Result<ClipSaved> Save() override;
  base::Result<int64_t> Set(std::string_view text) override;

  // A new empty file of mode 0600 named from the pattern ('*' becomes a unique text), in the
  // folder (made with mode 0700 when missing).
  base::Result<std::string> temp(std::string_view pattern) const;

  std::string Dir;  // the folder of its files: the app folder

 private:
  std::string osascript_;
};

}  // namespace pelmora::desktop
