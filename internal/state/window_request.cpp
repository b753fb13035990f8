#include "internal/state/window_request.h"

#include "internal/fsx/fsx.h"
#include "internal/link/token.h"
#include "internal/state/lock.h"

namespace pelmora::state {

namespace {
constexpr std::string_view kMarker = "open-window";
}  // namespace

void requestWindow(const std::string& folder) {
  (void)fsx::WriteFile(fsx::Join(folder, kMarker), "", 0600);
}

bool takeWindowRequest(const std::string& folder) {
  return fsx::Remove(fsx::Join(folder, kMarker)).has_value();
}

bool askOpenWindow(const std::string& folder) {
  if (link::LoadToken(folder).empty() || !AppLockHeld(folder)) return false;
  requestWindow(folder);
  return true;
}

}  // namespace pelmora::state
