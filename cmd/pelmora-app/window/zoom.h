#pragma once

#include "cmd/pelmora-app/window/shell.h"
#include "internal/base/error.h"

namespace pelmora::cmd {

class app;

// Fits the factor to the window's screen, sets the window's minimum size at it, grows the
// window to that minimum unless it is maximised, full screen or minimised, and zooms the page.
// Main thread. Answers the factor used.
double zoomOnWindow(shellWindow& w, double z);
// Options for a new window at zoom z: the minimum at z, the first size at least that.
void zoomWindowOptions(double z, winOptions& o);

// The factor put into effect through the window (when there is one), kept as the app's zoom.
double applyZoom(app& a, double z);
struct zoomResult {
  double z = 0;
  base::Status saved;  // the window keeps the new zoom even when saving failed
};
// One zoom step (-1, 0, +1) from the zoom in effect, saved and told to the page.
zoomResult zoomBy(app& a, int step);
// The saved zoom put into effect; nothing is written.
double zoomNow(app& a);

}  // namespace pelmora::cmd
