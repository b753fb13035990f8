#include "internal/appchat/runner.h"

#include <utility>

namespace pelmora::appchat {

namespace {

class engineRunner final : public Runner {
 public:
  explicit engineRunner(std::shared_ptr<agent::Runner> r) : r_(std::move(r)) {}
  void Run(const base::Context& ctx, const agent::Spec& spec, agent::Sink& sink) override {
    r_->Run(ctx, spec, sink);
  }
  void Stop(const std::string& runID) override { r_->Stop(runID); }
  void StopAll() override { r_->StopAll(); }

 private:
  std::shared_ptr<agent::Runner> r_;
};

}  // namespace

std::shared_ptr<Runner> EngineRunner(std::shared_ptr<agent::Runner> runner) {
  return std::make_shared<engineRunner>(std::move(runner));
}

}  // namespace pelmora::appchat
