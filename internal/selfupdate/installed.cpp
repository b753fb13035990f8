#include <fmt/format.h>
#include <sys/stat.h>

#include <string>

#include "internal/apply/version.h"
#include "internal/base/text.h"
#include "internal/fsx/fsx.h"
#include "internal/selfupdate/self.h"

namespace pelmora::selfupdate {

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

bool Self::RestoreOld() const {
  const std::string bundle = bundlePath();
  // Only a bundle known to be missing makes ".old" the copy to keep.
  auto present = fsx::Exists(bundle);
  if (!present || *present) return false;
  auto old = fsx::Exists(bundle + ".old");
  if (!old || !*old) return false;
  return fsx::Rename(bundle + ".old", bundle).has_value();
}

void Self::CleanOld() const {
  const std::string bundle = bundlePath();
  RestoreOld();
  if (fsx::Exists(bundle).value_or(false)) (void)fsx::RemoveAll(bundle + ".old");
  (void)fsx::RemoveAll(bundle + ".new");
}

base::Status Self::Uninstall() const {
  CleanOld();
  return fsx::RemoveAll(bundlePath());
}

base::Status Self::RemoveAppsBundle() const {
  const std::string path = appsDir() + "/" + names.MacApp;
  auto there = fsx::Exists(path);
  if (there && !*there) return {};
  if (auto ok = verify(path); !ok) {
    return base::Fail(base::Error::Wrapping(
        ErrNotOurs, fmt::format("{}: {} ({})", ErrNotOurs.name, path, ok.error().Text()),
        ok.error()));
  }
  return fsx::RemoveAll(path);
}

}  // namespace pelmora::selfupdate
