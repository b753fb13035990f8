#include "rec/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace pelmora::rec {

void removeOutputFile(const std::string& path) {
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) != 0) return;
  if (S_ISREG(sb.st_mode) || S_ISLNK(sb.st_mode)) ::unlink(path.c_str());
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::absolute(path, ec);
  return ec ? path : p.string();
}

bool namesFile(const std::string& path, dev_t dev, ino_t ino) {
  struct stat sb {};
  return ::lstat(path.c_str(), &sb) == 0 && sb.st_dev == dev && sb.st_ino == ino;
}

int64_t fileSize(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return 0;
  return static_cast<int64_t>(sb.st_size);
}

}  // namespace pelmora::rec
