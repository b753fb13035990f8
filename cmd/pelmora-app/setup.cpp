#include "cmd/pelmora-app/setup.h"

#include "internal/apply/version.h"
#include "internal/consts/consts.h"

namespace pelmora::cmd {

bool newerThanInstalled(std::string_view goos, std::string_view home, const Getenv& getenv,
                        const std::string& appDir, const std::string& exe) {
  std::string_view current = consts::kVersion;
  if (current.empty() || current == "dev") return false;
  selfupdate::Self self = newSelf(goos, home, getenv, appDir, exe);
  std::string installed = self.InstalledVersion();
  return !installed.empty() && apply::CompareVersions(current, installed) > 0;
}

}  // namespace pelmora::cmd
