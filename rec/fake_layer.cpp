#include "rec/fake_layer.h"

#include <fmt/format.h>

#include <cstring>

#include "rec/serial_queue.h"

namespace pelmora::rec {

namespace {

class FakeStream : public Stream {
 public:
  FakeStream(FakeLayer& layer, StreamConfiguration config, std::shared_ptr<StreamDelegate> delegate)
      : layer_(layer), config_(config), delegate_(std::move(delegate)) {}

  std::optional<PlatformError> addStreamOutput(std::shared_ptr<StreamOutput> output,
                                               std::shared_ptr<SerialQueue> queue) override {
    output_ = std::move(output);
    queue_ = std::move(queue);
    return layer_.addOutputError;
  }

  std::optional<PlatformError> startCapture() override {
    layer_.record("start");
    if (layer_.startError) return layer_.startError;
    auto pool = PicturePool::Make(config_.width, config_.height);
    const MediaTime start = hostTimeNow();
    for (size_t i = 0; i < layer_.frames.size(); ++i) {
      SampleBuffer sb;
      sb.status = layer_.frames[i];
      sb.pts = start + MediaTime(config_.minimumFrameInterval.value() * static_cast<int64_t>(i),
                                 config_.minimumFrameInterval.timescale());
      sb.duration = config_.minimumFrameInterval;
      if (sb.status == kFrameComplete) {
        auto p = pool->Take();
        std::memset(p->luma(), static_cast<int>(16 + i % 200),
                    static_cast<size_t>(p->lumaStride()) * p->height());
        std::memset(p->chroma(), 128, static_cast<size_t>(p->chromaStride()) * p->chromaHeight());
        sb.picture = std::move(p);
      }
      queue_->post(
          [out = output_, sb] { out->didOutputSampleBuffer(sb, StreamOutputType::kScreen); });
    }
    if (layer_.stopWithError) {
      queue_->post([d = delegate_, e = *layer_.stopWithError] { d->didStopWithError(e); });
    }
    return std::nullopt;
  }

  std::optional<PlatformError> stopCapture() override {
    layer_.record("stop");
    if (layer_.onStopInQueue) queue_->post(layer_.onStopInQueue);
    return layer_.stopError;
  }

 private:
  FakeLayer& layer_;
  StreamConfiguration config_;
  std::shared_ptr<StreamDelegate> delegate_;
  std::shared_ptr<StreamOutput> output_;
  std::shared_ptr<SerialQueue> queue_;
};

}  // namespace

void FakeLayer::record(std::string call) {
  std::lock_guard lk(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeLayer::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

int FakeLayer::count(const std::string& prefix) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& c : calls_) n += c.starts_with(prefix) ? 1 : 0;
  return n;
}

std::expected<ShareableContent, PlatformError> FakeLayer::shareableContent() { return content; }

FakeLayer::List FakeLayer::windowList(uint32_t options, uint32_t windowID) {
  record(fmt::format("list {} {}", options, windowID));
  std::lock_guard lk(mu_);
  auto it = lists.find({options, windowID});
  if (it == lists.end() || it->second.empty()) return std::nullopt;
  size_t& used = used_[{options, windowID}];
  const size_t i = std::min(used, it->second.size() - 1);
  ++used;
  return it->second[i];
}

bool FakeLayer::accessibilityTrusted() {
  record("ax");
  return trusted;
}

std::optional<std::vector<AXWindow>> FakeLayer::applicationWindows(int32_t pid) {
  record(fmt::format("windows {}", pid));
  auto it = appWindows.find(pid);
  if (it == appWindows.end()) return std::vector<AXWindow>{};
  return it->second;
}

void FakeLayer::unminimize(uint32_t windowID) { record(fmt::format("unminimize {}", windowID)); }

bool FakeLayer::raise(uint32_t windowID) {
  record(fmt::format("raise {}", windowID));
  return raiseTaken;
}

void FakeLayer::activate(uint32_t windowID) { record(fmt::format("activate {}", windowID)); }

std::vector<Screen> FakeLayer::screens() {
  record("screens");
  return screenList;
}

std::optional<Screen> FakeLayer::mainScreen() {
  record("main");
  return main;
}

std::expected<std::unique_ptr<Stream>, PlatformError> FakeLayer::makeStream(
    const ShareableWindow& window, const StreamConfiguration& config,
    std::shared_ptr<StreamDelegate> delegate) {
  record(fmt::format("stream {} {}x{} {}/{}", window.windowID, config.width, config.height,
                     config.minimumFrameInterval.value(), config.minimumFrameInterval.timescale()));
  if (makeStreamError) return std::unexpected(*makeStreamError);
  return std::make_unique<FakeStream>(*this, config, std::move(delegate));
}

ShareableWindow fakeWindow(uint32_t id, std::optional<std::string> title, Rect frame,
                           std::optional<std::string> bundle, int32_t pid, int64_t layer) {
  ShareableWindow w;
  w.windowID = id;
  w.title = std::move(title);
  w.frame = frame;
  w.windowLayer = layer;
  if (bundle) w.owningApplication = RunningApplication{std::move(*bundle), pid};
  return w;
}

}  // namespace pelmora::rec
