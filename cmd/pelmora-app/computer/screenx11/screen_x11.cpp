// The screen module on Linux: computer control's probes through the X11 layer and the spaces
// screen's thumbnails, built apart from the program so that only the runs that use them load
// Xlib, libpng and TurboJPEG.
#include "cmd/pelmora-app/computer/screen.h"
#include "internal/thumb/thumb.h"
#include "internal/xdesk/layer.h"

namespace pelmora::cmd::screenx11 {
namespace {

class probes final : public screenProbes {
 public:
  explicit probes(std::shared_ptr<xdesk::Layer> layer) : layer_(std::move(layer)) {}

  base::Result<desktop::FrontInfo> Front() override { return layer_->Front(); }
  base::Result<base::Duration> HumanIdle() override { return layer_->HumanIdle(); }
  base::Status Activate(const desktop::FrontInfo& app) override { return layer_->Activate(app); }
  base::Result<desktop::PointOwner> PointAt(double x, double y) override {
    return layer_->PointAt(x, y);
  }
  std::shared_ptr<desktop::Clipboard> Clipboard() override { return layer_->Clipboard(); }

 private:
  std::shared_ptr<xdesk::Layer> layer_;
};

class module final : public screenModule {
 public:
  base::Result<std::shared_ptr<screenProbes>> OpenProbes(const std::string& display) override {
    auto layer = xdesk::Layer::Open(display);
    if (!layer) return base::Fail(layer.error());
    return std::make_shared<probes>(std::move(*layer));
  }

  base::Result<std::string> Thumbnail(std::string_view kind, std::string_view png) override {
    return kind == "card" ? thumb::cardJPEG(png) : thumb::viewJPEG(png);
  }
};

}  // namespace
}  // namespace pelmora::cmd::screenx11

extern "C" __attribute__((visibility("default"))) pelmora::cmd::screenModule*
pelmora_screen_module() {
  static pelmora::cmd::screenx11::module m;
  return &m;
}
