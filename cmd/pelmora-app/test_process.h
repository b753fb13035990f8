#pragma once

#include <string>
#include <vector>

#include "cmd/pelmora-app/deps.h"

namespace pelmora::cmd {

// The process of an in-process test: the given home folder, an empty environment but for the
// person's language when one is given, and standard output thrown away.
inline Process TestProcess(std::string home, std::string lang = "") {
  Process p;
  p.getenv = [lang](const std::string& k) {
    return k == "PELMORA_UPDATER_LANG" ? lang : std::string();
  };
  p.environ = [] { return std::vector<std::string>{}; };
  p.home = std::move(home);
  p.out = [](std::string_view) {};
  return p;
}

}  // namespace pelmora::cmd
