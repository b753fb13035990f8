#include "internal/installcode/installcode.h"

#include <re2/re2.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/installcode/plist.h"
#include "internal/proc/proc.h"

namespace pelmora::installcode {
namespace {

namespace text = base::text;

constexpr std::array<std::string_view, 3> kInstallerExts = {".app", ".dmg", ".exe"};

// The last element of a path, trailing slashes ignored.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// Whether the executable lies on the volume mounted at `mount`.
bool holds(std::string_view mount, std::string_view exe) {
  while (!mount.empty() && mount.back() == '/') mount.remove_suffix(1);
  if (mount.empty() || exe.empty()) return false;
  return exe == mount || (exe.starts_with(mount) && exe[mount.size()] == '/');
}

struct cand {
  std::string code;
  const image* img;
};

// The code every candidate carries; nullopt when there is none or they differ.
std::optional<std::string> agreed(const std::vector<cand>& cands) {
  if (cands.empty()) return std::nullopt;
  for (const cand& c : cands) {
    if (c.code != cands.front().code) return std::nullopt;
  }
  return cands.front().code;
}

}  // namespace

std::optional<std::string> FromName(std::string_view name) {
  // The code alphabet spelled out in both cases rather than matched case-insensitively, so
  // that only ASCII letters count (case folding would also let in the Kelvin sign and the
  // long s).
  static const LazyRE2 kCopyNumber = {R"(\s*\(\d+\)$)"};
  static const LazyRE2 kCode = {"-([A-HJ-NP-Za-hj-np-z2-9]{4})-([A-HJ-NP-Za-hj-np-z2-9]{4})$"};

  std::string_view s = text::TrimSpace(name);
  auto dot = s.rfind('.');
  if (dot != std::string_view::npos && s.find('/', dot) == std::string_view::npos) {
    std::string ext = text::ToLowerASCII(s.substr(dot));
    if (std::find(kInstallerExts.begin(), kInstallerExts.end(), ext) != kInstallerExts.end()) {
      s = s.substr(0, dot);
    }
  }
  std::string rest(s);
  RE2::Replace(&rest, *kCopyNumber, "");
  std::string first, second;
  if (!RE2::PartialMatch(rest, *kCode, &first, &second)) return std::nullopt;
  return text::ToUpperASCII(first) + "-" + text::ToUpperASCII(second);
}

std::optional<std::string> FromHdiutil(std::string_view plist, std::string_view exe) {
  auto images = parseImages(plist);
  if (!images) return std::nullopt;
  std::vector<cand> cands;
  for (const image& img : *images) {
    if (auto code = FromName(baseName(img.path))) cands.push_back({std::move(*code), &img});
  }
  if (cands.empty()) return std::nullopt;
  if (auto code = agreed(cands)) return code;

  // Several codes: only the image the running copy was started from can tell.
  std::erase_if(cands, [&](const cand& c) {
    return std::none_of(c.img->mounts.begin(), c.img->mounts.end(),
                        [&](const std::string& m) { return holds(m, exe); });
  });
  return agreed(cands);
}

std::optional<std::string> Find(std::string_view goos, std::string_view exe,
                                const consts::SystemTools& tools, base::Duration timeout) {
  if (goos != "darwin") return std::nullopt;
  proc::Spec spec{
      .path = tools.hdiutil,
      .args = {"info", "-plist"},
      .err = proc::Output::kNull,
      .drain = std::chrono::seconds(1),
  };
  auto out =
      proc::Output(spec, {.timeout = timeout > base::Duration::zero() ? timeout : kDefaultTimeout,
                          .stop_signal = SIGKILL});
  if (!out) return std::nullopt;
  return FromHdiutil(*out, exe);
}

}  // namespace pelmora::installcode
