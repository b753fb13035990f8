#include "internal/recorder/locate.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace pelmora::recorder {

base::Result<std::string> Locate(std::string_view goos, std::string_view exe) {
  static constexpr std::string_view kMissing = "녹화 도우미가 없습니다";
  if (goos != "darwin" || exe.empty()) return base::Fail(std::string(kMissing));
  std::filesystem::path contents = std::filesystem::path(exe).parent_path().parent_path();
  std::string path = (contents / "Helpers" / "pelmora-rec").string();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail(std::string(kMissing));
  }
  return path;
}

std::string DefaultDir(std::string_view home) {
  std::string h(home);
  if (h.empty()) {
    const char* env = std::getenv("HOME");
    if (env == nullptr || *env == '\0') return {};
    h = env;
  }
  return (std::filesystem::path(h) / "Movies" / "Pelmora").string();
}

}  // namespace pelmora::recorder
