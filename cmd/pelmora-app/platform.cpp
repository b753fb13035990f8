#include "cmd/pelmora-app/platform.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "internal/proc/proc.h"

namespace pelmora::cmd {
namespace {

bool isWebAddress(std::string_view address) {
  auto colon = address.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(address.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return (scheme == "http" || scheme == "https") && address.substr(colon + 1).starts_with("//");
}

}  // namespace

bool windowPossible(const std::function<std::string(const std::string&)>& getenv) {
#if defined(__APPLE__)
  (void)getenv;
  return true;
#else
  return getenv && (!getenv("DISPLAY").empty() || !getenv("WAYLAND_DISPLAY").empty());
#endif
}

std::string selfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  if (!path.starts_with("/")) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
    if (path.starts_with("./")) path.erase(0, 2);
    path = std::string(cwd) + "/" + path;
  }
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

base::Status openBrowser(std::string_view goos, const consts::SystemTools& tools,
                         const std::string& address) {
  if (goos != "darwin") return base::Fail("no browser opener on this system");
  if (!isWebAddress(address) && address != kNotifySettings)
    return base::Fail("not a web address: " + address);
  proc::Spec spec{.path = tools.open,
                  .args = {address},
                  .out = proc::Output::kNull,
                  .err = proc::Output::kCapture};
  auto r = proc::Run(spec);
  if (!r) return base::Fail(r.error());
  if (!r->status.Success()) return base::Fail("open: " + r->status.Text());
  return {};
}

}  // namespace pelmora::cmd
