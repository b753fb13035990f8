#include <re2/re2.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "internal/selfupdate/self.h"

namespace pelmora::selfupdate {
namespace {

// The path with symbolic links resolved; the path as given when that fails.
std::string resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(path.c_str(), nullptr), &::free);
  return r ? std::string(r.get()) : path;
}

// Lexically cleaned: no "." or empty elements, ".." folded where it can be, no trailing slash.
std::string clean(const std::string& path) {
  if (path.empty()) return ".";
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// Equal under Unicode simple case folding. RE2 carries the Unicode folding orbits (K, k and
// the Kelvin sign; s, S and the long s), so a case-insensitive literal match is exactly that.
bool equalFold(const std::string& a, const std::string& b) {
  if (a == b) return true;
  RE2::Options opts;
  opts.set_case_sensitive(false);
  opts.set_literal(true);
  opts.set_log_errors(false);
  RE2 re(a, opts);
  // A text that is not valid UTF-8 makes no pattern; such paths are the same only byte for byte.
  if (!re.ok()) return false;
  return RE2::FullMatch(b, re);
}

}  // namespace

bool samePath(const std::string& a, const std::string& b) {
  return equalFold(clean(resolved(a)), clean(resolved(b)));
}

std::optional<std::string> bundleOf(const std::string& exe) {
  std::filesystem::path macos = std::filesystem::path(exe).parent_path();
  if (macos.filename() != "MacOS") return std::nullopt;
  std::filesystem::path contents = macos.parent_path();
  if (contents.filename() != "Contents") return std::nullopt;
  std::filesystem::path app = contents.parent_path();
  if (!app.filename().string().ends_with(".app")) return std::nullopt;
  return app.string();
}

base::Result<std::string> Self::current() const {
  if (!Exe) return base::Fail("executable path unknown");
  auto exe = Exe();
  if (!exe) return exe;
  return resolved(*exe);
}

bool Self::runningInstalled() const {
  auto cur = current();
  return cur && samePath(*cur, InstalledExe());
}

std::string Self::bundlePath() const { return names.Dir + "/" + names.MacApp; }

std::string Self::InstalledExe() const { return bundlePath() + "/Contents/MacOS/" + names.MacExec; }

std::string Self::appsDir() const { return AppsDir.empty() ? "/Applications" : AppsDir; }

}  // namespace pelmora::selfupdate
