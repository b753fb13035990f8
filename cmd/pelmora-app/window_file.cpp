#include <string>

#include "cmd/pelmora-app/app.h"
#include "internal/base/json.h"
#include "internal/fsx/fsx.h"

namespace pelmora::cmd {
namespace {

// The settings file is small; anything larger is not ours to read.
constexpr size_t kWindowFileMax = 1 << 20;

// The member `models` of the settings file: engine id to model id.
struct modelChoice {
  std::optional<std::map<std::string, std::string>> models;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("models", &modelChoice::models));
};

using windowMembers = std::map<std::string, base::json::Raw>;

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

std::string app::windowFile() const { return fsx::Join(d->dir(), "window.json"); }

base::Status app::saveWindow(std::string_view member, std::string_view json) {
  std::lock_guard lk(winFileMu);
  return saveWindowLocked(member, json);
}

base::Status app::saveWindowLocked(std::string_view member, std::string_view json) {
  const std::string path = windowFile();
  windowMembers members;
  // A missing or unreadable file, or one that is not an object, starts empty.
  if (auto text = fsx::ReadFile(path, kWindowFileMax)) {
    if (auto read = base::json::Decode<windowMembers>(*text)) members = std::move(*read);
  }
  members[std::string(member)] = base::json::Raw{std::string(json)};
  std::string out = base::json::Encode(members);
  if (auto st = fsx::MkdirAll(d->dir(), 0700); !st) return st;
  return fsx::WriteFileAtomic(path, out, 0600, path + ".tmp");
}

std::map<std::string, std::string> app::chatModels() {
  auto text = fsx::ReadFile(windowFile(), kWindowFileMax);
  if (!text) return {};
  auto read = base::json::Decode<modelChoice>(*text);
  if (!read || !read->models) return {};
  return validChoice(*read->models);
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
