#include "internal/testkit/devservice/release_files.h"

#include <sys/stat.h>

#include <limits>
#include <string>
#include <utility>

#include "internal/fsx/fsx.h"

namespace pelmora::testkit::devservice_detail {

HttpAnswer FileAnswer(std::string body) {
  HttpAnswer a;
  a.status = 200;
  a.body = std::move(body);
  a.content_type = "application/octet-stream";
  return a;
}

std::optional<std::string> ReadReleaseFile(std::string_view dir, std::string_view path) {
  if (dir.empty() || !path.starts_with(kDownloadsPrefix)) return std::nullopt;
  std::string_view name = path.substr(kDownloadsPrefix.size());
  if (name.empty()) return std::nullopt;
  // Only names inside the folder: no segment may climb out of it or be empty.
  for (std::string_view rest = name; !rest.empty();) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (slash != std::string_view::npos && rest.empty()) return std::nullopt;
  }
  std::string file = std::string(dir) + "/" + std::string(name);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto body = fsx::ReadFile(file, std::numeric_limits<size_t>::max());
  if (!body) return std::nullopt;
  return std::move(*body);
}

}  // namespace pelmora::testkit::devservice_detail
