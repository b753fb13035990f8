#include "internal/agent/models.h"

#include <re2/re2.h>

namespace pelmora::agent {

bool isEngine(std::string_view id) {
  for (std::string_view e : EngineIDs) {
    if (e == id) return true;
  }
  return false;
}

std::string_view resolveModel(std::string_view engine, std::string_view model) {
  if (engine != "claude") return model;
  for (const auto& [alias, full] : ModelAliases) {
    if (alias == model) return full;
  }
  return model;
}

bool ModelOK(std::string_view model) {
  static const LazyRE2 kModel = {"^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$"};
  return model.empty() || RE2::FullMatch(model, *kModel);
}

}  // namespace pelmora::agent
