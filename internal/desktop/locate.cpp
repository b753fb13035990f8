#include "internal/desktop/locate.h"

#include <sys/stat.h>

#include <filesystem>

namespace pelmora::desktop {

base::Result<std::string> Locate(std::string_view goos, std::string_view exe,
                                 std::string_view /*extractDir*/) {
  if (goos != "darwin" || exe.empty()) return base::Fail(errNoEngine);
  std::filesystem::path contents = std::filesystem::path(exe).parent_path().parent_path();
  std::string path = (contents / "Helpers" / "agent-desktop").string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail(errNoEngine);
  return path;
}

bool Available(std::string_view goos, std::string_view exe) {
  return goos == "darwin" && Locate(goos, exe, "").has_value();
}

}  // namespace pelmora::desktop
