#include "cmd/pelmora-app/window/zoom.h"

#include <algorithm>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/window/winfile.h"

namespace pelmora::cmd {

double zoomOnWindow(shellWindow& w, double z) {
  if (auto area = w.WorkArea()) z = zoomFit(area->w, area->h, z);
  const winSize min = zoomMin(z);
  w.SetMinSize(min);
  if (!w.Maximised() && !w.Fullscreen() && !w.Minimised()) {
    const winSize now = w.Size();
    const winSize want{std::max(now.w, min.w), std::max(now.h, min.h)};
    if (want != now) w.SetSize(want);
  }
  w.SetZoom(z);
  return z;
}

void zoomWindowOptions(double z, winOptions& o) {
  o.min = zoomMin(z);
  o.size.w = std::max(o.size.w, o.min.w);
  o.size.h = std::max(o.size.h, o.min.h);
}

double applyZoom(app& a, double z) {
  std::function<double(double)> hook;
  {
    std::lock_guard lk(a.mu);
    hook = a.zoomWin;
  }
  if (hook) z = hook(z);
  std::lock_guard lk(a.mu);
  a.zoomAt = z;
  return z;
}

zoomResult zoomBy(app& a, int step) {
  if (step < -1 || step > 1) return {0, base::Fail("모르는 확대 방향")};
  zoomResult out;
  std::function<void(const std::string&, const std::string&)> emit;
  {
    std::lock_guard zl(a.zoomMu);
    double now;
    {
      std::lock_guard lk(a.mu);
      now = a.zoomAt;
    }
    if (now == 0) now = savedZoom(a.d->dir());
    out.z = applyZoom(a, zoomStep(step, now));
    out.saved = saveWindow(a.winFileMu, a.d->dir(), "zoom", zoomText(out.z));
    std::lock_guard lk(a.mu);
    emit = a.emitWin;
  }
  if (emit) emit("zoom", zoomText(out.z));
  return out;
}

double zoomNow(app& a) {
  std::lock_guard zl(a.zoomMu);
  return applyZoom(a, savedZoom(a.d->dir()));
}

}  // namespace pelmora::cmd
