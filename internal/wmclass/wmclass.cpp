#include "internal/wmclass/wmclass.h"

#include <utility>

namespace pelmora::wmclass {

std::optional<std::string_view> BundleID(std::string_view windowClass) {
  // The classes the browsers' own packages give their windows.
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"Google-chrome", "com.google.Chrome"},
      {"Google-chrome-beta", "com.google.Chrome.beta"},
      {"Google-chrome-unstable", "com.google.Chrome.dev"},
      {"Google-chrome-canary", "com.google.Chrome.canary"},
      {"Microsoft-edge", "com.microsoft.edgemac"},
      {"Microsoft-edge-beta", "com.microsoft.edgemac.Beta"},
      {"Microsoft-edge-dev", "com.microsoft.edgemac.Dev"},
      {"Microsoft-edge-canary", "com.microsoft.edgemac.Canary"},
      {"Naver-whale", "com.naver.Whale"},
  };
  for (const auto& [cls, id] : kTable) {
    if (cls == windowClass) return id;
  }
  return std::nullopt;
}

}  // namespace pelmora::wmclass
