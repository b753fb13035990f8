#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/testkit/devservice/devservice.h"

// The development service's release files (GET /downloads/...).
namespace pelmora::testkit::devservice_detail {

inline constexpr std::string_view kDownloadsPrefix = "/downloads/";

// A 200 answer carrying a release file as it is.
HttpAnswer FileAnswer(std::string body);

// The file for the request path /downloads/<name> in `dir`: nothing when `dir` is empty, the
// name is empty or has an empty, "." or ".." segment, or no regular file is there.
std::optional<std::string> ReadReleaseFile(std::string_view dir, std::string_view path);

}  // namespace pelmora::testkit::devservice_detail
