#pragma once

#include <optional>
#include <string>
#include <string_view>

// Reading single argument values kept as compact JSON text (request::args).
namespace pelmora::desktop::args {

// The value as a JSON boolean; none for any other value.
std::optional<bool> boolOf(std::string_view json);
// The value as a JSON string; none for any other value.
std::optional<std::string> stringOf(std::string_view json);
// The value as a JSON number; none for any other value.
std::optional<double> numberOf(std::string_view json);

}  // namespace pelmora::desktop::args
