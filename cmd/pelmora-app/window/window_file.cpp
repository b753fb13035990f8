#include <string>

#include "cmd/pelmora-app/app.h"
#include "cmd/pelmora-app/window/winfile.h"
#include "internal/base/json.h"
#include "internal/fsx/fsx.h"

namespace pelmora::cmd {
namespace {

// The valid part of a model choice: engines we know, models an engine may be given, Claude's
// short names as their full ids.
std::map<std::string, std::string> validChoice(const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [engine, model] : in) {
    if (!agent::isEngine(engine)) continue;
    std::string full(agent::resolveModel(engine, model));
    if (agent::ModelOK(full)) out[engine] = std::move(full);
  }
  return out;
}

}  // namespace

void app::raise() {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu);
    hook = raiseWindow;
  }
  if (hook) go(std::move(hook));
}

std::string app::windowFile() const { return cmd::windowFile(d->dir()); }

base::Status app::saveWindow(std::string_view member, std::string_view json) {
  return cmd::saveWindow(winFileMu, d->dir(), member, json);
}

base::Status app::saveWindowLocked(std::string_view member, std::string_view json) {
  return cmd::saveWindowLocked(d->dir(), member, json);
}

std::map<std::string, std::string> app::chatModels() {
  const std::string text = savedMember(d->dir(), "models");
  if (text.empty()) return {};
  auto read = base::json::Decode<std::map<std::string, std::string>>(text);
  if (!read) return {};
  return validChoice(*read);
}

base::Status app::setChatModel(std::string_view engine, std::string_view model) {
  std::string full(agent::resolveModel(engine, model));
  if (!agent::isEngine(engine) || !agent::ModelOK(full)) return base::Fail(appchat::kBad);
  {
    // The choice is read and written under the file's lock, so two changes at once both stay.
    std::lock_guard lk(winFileMu);
    auto choice = chatModels();
    if (full.empty()) {
      choice.erase(std::string(engine));
    } else {
      choice[std::string(engine)] = full;
    }
    if (auto st = saveWindowLocked("models", base::json::Encode(choice)); !st) return st;
  }
  go([this] { chat->sendEngines(); });
  return {};
}

}  // namespace pelmora::cmd
