#include <fmt/format.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/apply/version.h"
#include "internal/base/text.h"
#include "internal/selfupdate/self.h"

namespace pelmora::selfupdate {

base::Result<std::optional<Adopted>> Self::AdoptLocal() const {
  if (Current.empty() || Current == "dev" || TeamID.empty() || !Out || !Installed() ||
      !runningInstalled()) {
    return std::nullopt;
  }
  std::vector<std::string> candidates = {appsDir() + "/" + names.MacApp};
  // Without a home folder there is no personal Applications folder (a relative path would
  // point into whatever folder we were started in).
  if (!Home.empty()) candidates.push_back(Home + "/Applications/" + names.MacApp);

  std::vector<std::string> notes;
  for (const std::string& cand : candidates) {
    const std::string exe = cand + "/Contents/MacOS/" + names.MacExec;
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0 || samePath(cand, bundlePath())) continue;
    if (auto ok = verify(cand); !ok) {
      notes.push_back(fmt::format("{}: 서명이 다르다 ({})", cand, ok.error().Text()));
      continue;
    }
    auto out = Out(exe, {"--version"}, VersionTimeout);
    if (!out) {
      notes.push_back(fmt::format("{}: 판을 못 읽음 ({})", cand, out.error().Text()));
      continue;
    }
    std::string version(base::text::TrimSpace(*out));
    if (version.empty() || version == "dev" || apply::CompareVersions(version, Current) <= 0) {
      continue;
    }
    if (auto installed = installBundle(cand, /*checkAgain=*/true); !installed) {
      return base::Fail(
          base::Error::Wrap(installed.error(), fmt::format("{}({}) 설치 실패", cand, version)));
    }
    return Adopted{.Src = cand, .Version = version};
  }
  if (notes.empty()) return std::nullopt;
  std::string text;
  for (const std::string& note : notes) {
    if (!text.empty()) text += "; ";
    text += note;
  }
  return base::Fail(std::move(text));
}

}  // namespace pelmora::selfupdate
