#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json.h"
#include "internal/link/records.h"
#include "internal/runwatch/run_watch.h"

namespace pelmora::cmd {

class app;

// The device lists of the window state: never null once a list came.
struct windowDevices {
  std::vector<link::DeviceRow> browsers;
  std::vector<link::DeviceRow> computers;

  bool operator==(const windowDevices&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("browsers", &windowDevices::browsers, base::json::kEmptyAsList),
      base::json::F("computers", &windowDevices::computers, base::json::kEmptyAsList));
};

// The first 200 rows of a list, each name without its invalid bytes and at most 80 characters.
std::vector<link::DeviceRow> trimDevices(std::vector<link::DeviceRow> rows);

// Fills the app core's relay parts and sets the screenshot hook and the run watch.
void wireRelays(app& a);

}  // namespace pelmora::cmd
