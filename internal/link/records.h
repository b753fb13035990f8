#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json.h"

// The small records that travel over the service link, with their JSON members in wire order.
namespace pelmora::link {

// One device of a `devices` message; the window part keeps and shows these rows.
struct DeviceRow {
  std::string ID;
  std::string Name;
  std::string OS;
  bool Online = false;
  bool Locked = false;
  bool Self = false;
  std::string Brand;

  bool operator==(const DeviceRow&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("id", &DeviceRow::ID), base::json::F("name", &DeviceRow::Name),
                      base::json::F("os", &DeviceRow::OS, base::json::kOmitEmpty),
                      base::json::F("online", &DeviceRow::Online),
                      base::json::F("locked", &DeviceRow::Locked, base::json::kOmitEmpty),
                      base::json::F("self", &DeviceRow::Self, base::json::kOmitEmpty),
                      base::json::F("brand", &DeviceRow::Brand, base::json::kOmitEmpty));
};

// The target of a run.
struct RunTarget {
  std::string Kind;
  std::string ID;

  bool operator==(const RunTarget&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("kind", &RunTarget::Kind), base::json::F("id", &RunTarget::ID));
};

// A file of a run.
struct RunFile {
  std::string ID;
  std::string Original;
  std::string Web;

  bool operator==(const RunFile&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("id", &RunFile::ID), base::json::F("original", &RunFile::Original),
      base::json::F("web", &RunFile::Web, base::json::kOmitEmpty));
};

// The token counts of a run: input, cache write, cache read, output.
struct RunUsage {
  int64_t In = 0;
  int64_t CW = 0;
  int64_t CR = 0;
  int64_t Out = 0;

  bool operator==(const RunUsage&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("in", &RunUsage::In), base::json::F("cw", &RunUsage::CW),
                      base::json::F("cr", &RunUsage::CR), base::json::F("out", &RunUsage::Out));
};

// One model of an engine, as `engines_state` reports it.
struct EngineModel {
  std::string ID;
  std::string Name;
  bool IsDefault = false;
  bool Picked = false;

  bool operator==(const EngineModel&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::F("id", &EngineModel::ID), base::json::F("name", &EngineModel::Name),
      base::json::F("isDefault", &EngineModel::IsDefault, base::json::kOmitEmpty),
      base::json::F("picked", &EngineModel::Picked, base::json::kOmitEmpty));
};

// `notify` of the quick settings: `done` switches end-of-run notices; absent says nothing.
struct NotifyBody {
  std::optional<bool> Done;

  bool operator==(const NotifyBody&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(base::json::F("done", &NotifyBody::Done));
};

// The `settings` of a `quick_settings` message.
struct QuickSettingsBody {
  std::optional<NotifyBody> Notify;

  bool operator==(const QuickSettingsBody&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::F("notify", &QuickSettingsBody::Notify));
};

}  // namespace pelmora::link
