#include "internal/desktop/args.h"

#include <charconv>

#include "internal/base/json.h"

namespace pelmora::desktop::args {

std::optional<bool> boolOf(std::string_view json) {
  if (json == "true") return true;
  if (json == "false") return false;
  return std::nullopt;
}

std::optional<std::string> stringOf(std::string_view json) {
  if (!json.starts_with('"')) return std::nullopt;
  auto s = base::json::Decode<std::string>(json);
  if (!s) return std::nullopt;
  return std::move(*s);
}

std::optional<double> numberOf(std::string_view json) {
  if (json.empty() || !(json[0] == '-' || (json[0] >= '0' && json[0] <= '9'))) {
    return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(json.data(), json.data() + json.size(), v);
  if (ec != std::errc() || end != json.data() + json.size()) return std::nullopt;
  return v;
}

}  // namespace pelmora::desktop::args
