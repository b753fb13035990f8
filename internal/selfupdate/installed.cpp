#include <sys/stat.h>

#include <string>

#include "internal/apply/version.h"
#include "internal/base/text.h"
#include "internal/selfupdate/self.h"

namespace pelmora::selfupdate {

std::string Self::bundlePath() const { return names.Dir + "/" + names.MacApp; }

std::string Self::InstalledExe() const { return bundlePath() + "/Contents/MacOS/" + names.MacExec; }

bool Self::Installed() const {
  struct stat st {};
  return ::stat(InstalledExe().c_str(), &st) == 0;
}

std::string Self::InstalledVersion() const {
  if (!Out || !Installed()) return {};
  auto out = Out(InstalledExe(), {"--version"}, VersionTimeout);
  if (!out) return {};
  std::string v(base::text::TrimSpace(*out));
  if (v.empty() || v == "dev" || apply::CompareVersions(v, "0") < 0) return {};
  return v;
}

}  // namespace pelmora::selfupdate
