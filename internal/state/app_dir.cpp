#include "internal/state/app_dir.h"

namespace pelmora::state {

namespace {
constexpr std::string_view kAppDir = "Library/Application Support/Pelmora/App";
}  // namespace

std::string AppDir(std::string_view /*goos*/, std::string_view home, const Getenv& /*getenv*/) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.empty()) return std::string(kAppDir);
  std::string dir(home);
  if (dir != "/") dir += '/';
  dir += kAppDir;
  return dir;
}

std::string AppDirFor(std::string_view goos, std::string_view home, const Getenv& getenv,
                      std::string_view /*exe*/) {
  return AppDir(goos, home, getenv);
}

}  // namespace pelmora::state
