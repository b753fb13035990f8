#include <fmt/format.h>

#include <string>

#include "internal/apply/download.h"
#include "internal/apply/version.h"
#include "internal/base/text.h"
#include "internal/fsx/fsx.h"
#include "internal/manifest/errors.h"
#include "internal/manifest/manifest.h"
#include "internal/selfupdate/self.h"

namespace pelmora::selfupdate {
namespace {

using manifest::ErrVerify;

constexpr const char* kAssetKey = "darwin-universal";

base::Error verifyError(const std::string& text) {
  return base::Error(ErrVerify, fmt::format("{}: {}", ErrVerify.name, text));
}

// ErrVerify as "verify: <prefix><cause>", the cause still reachable.
base::Error verifyWrapping(const std::string& prefix, const base::Error& cause) {
  return base::Error::Wrapping(
      ErrVerify, fmt::format("{}: {}{}", ErrVerify.name, prefix, cause.Text()), cause);
}

// Removes the download folder however the pass ends.
struct WorkDir {
  std::string path;
  ~WorkDir() { (void)fsx::RemoveAll(path); }
};

}  // namespace

base::Status Self::replaceBundle(const std::string& download, const std::string& work) const {
  if (auto unpacked = exec(Tools.ditto, {"-x", "-k", download, work + "/x"}); !unpacked) {
    return base::Fail(verifyWrapping("풀기 ", unpacked.error()));
  }
  const std::string bundle = work + "/x/" + names.MacApp;
  auto exe = fsx::IsRegularFile(bundle + "/Contents/MacOS/" + names.MacExec);
  if (!exe || !*exe) {
    return base::Fail(verifyError(fmt::format("zip 안에 {} 가 없음", names.MacApp)));
  }
  if (auto ok = verify(bundle); !ok) return base::Fail(verifyWrapping("", ok.error()));
  return swapDir(bundle, bundlePath());
}

base::Result<bool> Self::Update(const base::Context& ctx) const {
  CleanOld();
  if (Current.empty() || Current == "dev") return false;
  if (!Installed() || !runningInstalled()) return false;
  if (!HTTP) return base::Fail("업데이트 HTTP 클라이언트가 없다");

  auto release = manifest::LoadRelease(ctx, *HTTP, names.Manifest);
  if (!release) return base::Fail(release.error());
  if (release->version.empty() || apply::CompareVersions(release->version, Current) <= 0) {
    return false;
  }
  auto asset = release->files.find(kAssetKey);
  if (asset == release->files.end() || asset->second.url.empty() ||
      base::text::CountRunes(asset->second.sha256) != 64) {
    return base::Fail(verifyError(fmt::format("새 판 정보에 {} 파일이 없음", kAssetKey)));
  }
  if (TeamID.empty()) return base::Fail(verifyError("이 판은 맥 코드서명 팀 ID 를 모른다"));
  auto url = manifest::ResolveURL(asset->second.url);
  if (!url) return base::Fail(url.error());

  WorkDir work{names.Dir + "/self-work"};
  if (auto gone = fsx::RemoveAll(work.path); !gone) return base::Fail(gone.error());
  if (auto made = fsx::MkdirAll(work.path, 0755); !made) return base::Fail(made.error());
  const std::string download = work.path + "/download";
  if (auto got = apply::DownloadLimit(ctx, *HTTP, *url, asset->second.sha256, download,
                                      apply::LimitForSize(asset->second.size));
      !got) {
    return base::Fail(got.error());
  }
  if (auto replaced = replaceBundle(download, work.path); !replaced) {
    return base::Fail(replaced.error());
  }
  return true;
}

}  // namespace pelmora::selfupdate
