#include <string>

#include "cmd/pelmora-app/chat/chat_side.h"

namespace pelmora::cmd {

std::string engineVerdict(const std::vector<agent::Row>& rows, std::string_view engine) {
  const std::string prefix = std::string(engine) + "_";
  const agent::Row* install = nullptr;
  const agent::Row* login = nullptr;
  bool any = false;
  bool allTrue = true;
  for (const auto& r : rows) {
    if (!r.ID.starts_with(prefix)) continue;
    any = true;
    // A self-test that gave no verdict does not hold an engine back; anything else unknown does.
    const bool fine = r.OK == true || (!r.OK.has_value() && r.ID.ends_with("_probe"));
    if (!fine) allTrue = false;
    if (r.ID == prefix + "install") install = &r;
    if (r.ID == prefix + "login") login = &r;
  }
  if (!any) return "unknown";
  if (allTrue) return "ready";
  if (install && install->OK == false) return "missing";
  if (login && login->OK == false && login->Detail == "logged_out") return "logged_out";
  return "unknown";
}

std::map<std::string, std::vector<link::EngineModel>> engineModels(
    const std::map<std::string, agent::EngineInfo>& lists,
    const std::map<std::string, std::string>& picks) {
  std::map<std::string, std::vector<link::EngineModel>> out;
  for (auto e : agent::EngineIDs) {
    std::string id(e);
    auto list = lists.find(id);
    if (list == lists.end() || list->second.Models.empty()) continue;
    std::string pick;
    if (auto p = picks.find(id); p != picks.end()) pick = agent::resolveModel(e, p->second);
    auto& into = out[id];
    for (const auto& m : list->second.Models) {
      into.push_back({.ID = m.ID,
                      .Name = m.Name,
                      .IsDefault = m.IsDefault,
                      .Picked = !pick.empty() && pick == m.ID});
    }
  }
  return out;
}

}  // namespace pelmora::cmd
