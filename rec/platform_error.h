#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace pelmora::rec {

// An error as the helper reports it: the domain that made it ("pelmora-rec" for the helper's
// own, "libavformat", "libavcodec" or "posix" for the libraries and the system), its code in
// that domain and its text.
struct PlatformError {
  std::string domain;
  int64_t code = 0;
  std::string description;
  bool operator==(const PlatformError&) const = default;
};

inline constexpr std::string_view kErrorDomain = "pelmora-rec";

// An error of the helper's own: domain "pelmora-rec", code 1.
inline PlatformError ownError(std::string description) {
  return PlatformError{std::string(kErrorDomain), 1, std::move(description)};
}

}  // namespace pelmora::rec
