#pragma once

// Test-only: a capture layer that answers from tables and records every call.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rec/capture.h"

namespace pelmora::rec {

class FakeLayer : public CaptureLayer {
 public:
  using List = std::optional<std::vector<WindowListEntry>>;

  // The answers; set them before the layer is used.
  std::expected<ShareableContent, PlatformError> content = ShareableContent{};
  // Window lists by (options, window id), given in turn, the last one again and again; a pair
  // without answers gives nothing.
  std::map<std::pair<uint32_t, uint32_t>, std::vector<List>> lists;
  bool trusted = true;
  std::map<int32_t, std::optional<std::vector<AXWindow>>> appWindows;
  bool raiseTaken = true;
  std::vector<Screen> screenList;
  std::optional<Screen> main;

  // The stream: errors of each step, and the frames it delivers when it starts, one status
  // each (nullopt: a frame without status), a frame interval apart from the start; complete
  // frames carry a picture of the stream's size.
  std::optional<PlatformError> makeStreamError;
  std::optional<PlatformError> addOutputError;
  std::optional<PlatformError> startError;
  std::optional<PlatformError> stopError;
  std::vector<std::optional<int64_t>> frames;
  // Called with the delegate once the frames are delivered, to stop the stream on an error.
  std::optional<PlatformError> stopWithError;
  // Runs on the frames queue when the stream is stopped, before anything the record flow puts
  // there afterwards.
  std::function<void()> onStopInQueue;

  // What happened, in order: "list <options> <id>", "ax", "windows <pid>", "unminimize <id>",
  // "raise <id>", "activate <id>", "screens", "main", "stream <id> <w>x<h> <fps>", "start",
  // "stop".
  std::vector<std::string> calls() const;
  // How many calls begin with the text.
  int count(const std::string& prefix) const;

  std::expected<ShareableContent, PlatformError> shareableContent() override;
  List windowList(uint32_t options, uint32_t windowID) override;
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

  void record(std::string call);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::pair<uint32_t, uint32_t>, size_t> used_;
};

// A window of the shareable content.
ShareableWindow fakeWindow(uint32_t id, std::optional<std::string> title, Rect frame,
                           std::optional<std::string> bundle = "com.google.Chrome",
                           int32_t pid = 100, int64_t layer = 0);

}  // namespace pelmora::rec
